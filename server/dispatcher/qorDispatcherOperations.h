#pragma once
// What the dispatcher answers to a SOAP request, apart from HTTP and
// authentication.

#include "qorServerConfig.h"

#include <string>
#include <string_view>

struct TqorSoapAnswer {
  int clStatus = 200;  // 500 with a SOAP fault
  std::string ctBody;  // ISO-8859-1 XML
};

// QueryDispatcher: the user's server_host and server_port, xsi:nil for an
// unknown login. ReadUpdateVersion: the version offered to the login (empty
// for none). ReadUpdateSize: the size of that build's file, 0 when none is
// offered. ReadUpdateChunk: chunk ChunkNumber of chunk_size bytes, base64;
// empty beyond the end or for a negative number. A configured update file
// that cannot be read is a server fault, not an empty answer, so that a
// broken deployment does not look like a finished download.
TqorSoapAnswer AnswerSoapRequest(const TqorServerConfig& pcConfig, std::string_view ptBody);
