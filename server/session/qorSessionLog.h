#pragma once
// Log lines of the session server: one JSON object per line with the fields
// "event", "peer" and "detail", so that a test or a log collector can read them
// without parsing prose.

#include <string>
#include <string_view>

// Bytes that are no valid UTF-8 (user names and commands come from the
// network) are replaced, never passed through.
std::string SessionLogLine(std::string_view ptEvent, std::string_view ptPeer, std::string_view ptDetail);
