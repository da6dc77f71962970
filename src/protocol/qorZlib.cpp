/*
 * Compresses and inflates whole byte arrays with zlib, one call each. TqorZStream owns one
 * z_stream for the scope of a call and ends it on every exit, including throws. Both functions
 * grow the output buffer by doubling and hand zlib at most clSlice bytes per call. Inflating stops
 * with an error once the output passes the caller's limit.
 */
#include "qorZlib.h"

#include "qorProtocolErrors.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace {

// zlib counts in uInt; larger contents go through in slices.
constexpr std::size_t clSlice = 1u << 30;

class TqorZStream {
 public:
  explicit TqorZStream(bool pbInflate) : cbInflate(pbInflate) {
    const int lRc = cbInflate ? inflateInit(&ccStream) : deflateInit(&ccStream, Z_DEFAULT_COMPRESSION);
    // A failed set-up throws, so the destructor only ever ends a stream that was initialised.
    if (lRc != Z_OK) throw EqorProtocolError("zlib: cannot initialise (" + std::to_string(lRc) + ")");
  }
  ~TqorZStream() { cbInflate ? inflateEnd(&ccStream) : deflateEnd(&ccStream); }
  TqorZStream(const TqorZStream&) = delete;
  TqorZStream& operator=(const TqorZStream&) = delete;
  z_stream* operator->() { return &ccStream; }
  z_stream* Get() { return &ccStream; }

 private:
  z_stream ccStream{};
  bool cbInflate;
};

}  // namespace

QByteArray ZlibCompress(const QByteArray& pcPlain) {
  TqorZStream lZ(false);
  QByteArray lOut;
  // Sized for the first slice plus slack; the loop doubles it when it is full.
  lOut.resize(static_cast<qsizetype>(deflateBound(lZ.Get(), static_cast<uLong>(std::min<std::size_t>(pcPlain.size(), clSlice)))) + 64);
  const auto* lIn = reinterpret_cast<const Bytef*>(pcPlain.constData());
  std::size_t lLeft = static_cast<std::size_t>(pcPlain.size());
  int lRc = Z_OK;
  while (lRc != Z_STREAM_END) {
    if (lZ->avail_in == 0) {
      const std::size_t lTake = std::min(lLeft, clSlice);
      lZ->next_in = const_cast<Bytef*>(lIn);
      lZ->avail_in = static_cast<uInt>(lTake);
      lIn += lTake;
      lLeft -= lTake;
    }
    if (lZ->total_out == static_cast<uLong>(lOut.size())) lOut.resize(lOut.size() * 2);
    lZ->next_out = reinterpret_cast<Bytef*>(lOut.data()) + lZ->total_out;
    lZ->avail_out = static_cast<uInt>(std::min<std::size_t>(lOut.size() - lZ->total_out, clSlice));
    // Z_FINISH is used only once the last slice has been handed in; empty input finishes at once.
    lRc = deflate(lZ.Get(), lLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress this pass; the next pass makes room.
    if (lRc != Z_OK && lRc != Z_STREAM_END && lRc != Z_BUF_ERROR) {
      throw EqorProtocolError("zlib: compression failed (" + std::to_string(lRc) + ")");
    }
  }
  lOut.resize(static_cast<qsizetype>(lZ->total_out));
  return lOut;
}

QByteArray ZlibInflate(const QByteArray& pcCompressed, std::int64_t plLimit) {
  // The buffer grows to at most limit + 1 bytes, so the limit must leave room for that.
  const std::int64_t lLimit = std::clamp<std::int64_t>(plLimit, 0, std::numeric_limits<qsizetype>::max() / 2);
  TqorZStream lZ(true);
  QByteArray lOut;
  // Example: 100 compressed bytes with a limit of 1000 start at min(max(400, 256), 1001) = 400
  // bytes.
  lOut.resize(std::min<qsizetype>(std::max<qsizetype>(pcCompressed.size() * 4, 256), lLimit + 1));
  lZ->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pcCompressed.constData()));
  lZ->avail_in = static_cast<uInt>(pcCompressed.size());  // received contents stay far below 4 GiB
  int lRc = Z_OK;
  while (lRc != Z_STREAM_END) {
    // The buffer never grows past limit + 1, so output that fills it exactly is the first sign of
    // too much.
    if (static_cast<std::int64_t>(lZ->total_out) > lLimit) {
      throw EqorProtocolError("protocol error: compressed content inflates beyond " + std::to_string(lLimit) + " bytes");
    }
    if (lZ->total_out == static_cast<uLong>(lOut.size())) {
      lOut.resize(std::min<qsizetype>(lOut.size() * 2, lLimit + 1));
    }
    lZ->next_out = reinterpret_cast<Bytef*>(lOut.data()) + lZ->total_out;
    lZ->avail_out = static_cast<uInt>(std::min<std::size_t>(lOut.size() - lZ->total_out, clSlice));
    lRc = inflate(lZ.Get(), Z_NO_FLUSH);
    // No progress with all input consumed: the stream ended before its end marker.
    if (lRc == Z_BUF_ERROR && lZ->avail_in == 0) {
      throw EqorProtocolError("protocol error: compressed content is truncated");
    }
    if (lRc != Z_OK && lRc != Z_STREAM_END && lRc != Z_BUF_ERROR) {
      throw EqorProtocolError(std::string("protocol error: invalid compressed content (") +
                              (lZ->msg != nullptr ? lZ->msg : "zlib error") + ")");
    }
  }
  // The pass that reached the end marker may also have filled the limit + 1 bytes.
  if (static_cast<std::int64_t>(lZ->total_out) > lLimit) {
    throw EqorProtocolError("protocol error: compressed content inflates beyond " + std::to_string(lLimit) + " bytes");
  }
  lOut.resize(static_cast<qsizetype>(lZ->total_out));
  return lOut;
}
