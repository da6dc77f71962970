#pragma once
// The subcommands of delvano-wire. Each returns the process exit code:
// 0 success, 1 a check failed, 2 bad input or usage (message on stderr).

#include <iosfwd>
#include <string>
#include <vector>

using TqorArgs = std::vector<std::string>;

int WireDecode(const TqorArgs& pcArgs, std::istream& pcIn, std::ostream& pcOut, std::ostream& pcErr);
int WireEncode(const TqorArgs& pcArgs, std::istream& pcIn, std::ostream& pcOut, std::ostream& pcErr);
int WireRcx(const TqorArgs& pcArgs, std::ostream& pcOut, std::ostream& pcErr);
int WirePwgen(const TqorArgs& pcArgs, std::ostream& pcOut, std::ostream& pcErr);
