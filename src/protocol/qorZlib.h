#pragma once
// zlib streams (RFC 1950) at the default level, for the compressed kinds.

#include <QByteArray>
#include <cstdint>

// Throws EqorProtocolError when zlib fails.
QByteArray ZlibCompress(const QByteArray& pcPlain);
// Throws EqorProtocolError for bytes that are no complete zlib stream and when
// the inflated content would exceed plLimit.
QByteArray ZlibInflate(const QByteArray& pcCompressed, std::int64_t plLimit);
