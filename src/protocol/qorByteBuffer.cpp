#include "qorByteBuffer.h"

#include "qorProtocolErrors.h"

#include <cstring>
#include <string>

namespace {
// An emptied buffer keeps small storage for the next command but gives large
// storage back, so one big transfer does not pin its memory for good.
constexpr std::size_t clKeepCapacity = 256 * 1024;
}  // namespace

void TqorByteBuffer::Append(const void* ppData, std::size_t plCount) {
  if (plCount == 0) return;
  if (clStart > 0 && clStart >= ccBytes.size() / 2) Compact();
  const auto* lBytes = static_cast<const std::uint8_t*>(ppData);
  ccBytes.insert(ccBytes.end(), lBytes, lBytes + plCount);
}

void TqorByteBuffer::Take(void* ppDest, std::size_t plCount) {
  if (plCount > Size()) {
    throw EqorProtocolError("protocol error: " + std::to_string(plCount) +
                            " bytes requested, only " + std::to_string(Size()) + " left in the command");
  }
  if (ppDest != nullptr && plCount > 0) std::memcpy(ppDest, Data(), plCount);
  clStart += plCount;
  if (clStart == ccBytes.size()) {
    Clear();
  } else if (clStart >= ccBytes.size() / 2 && clStart >= 4096) {
    Compact();
  }
}

void TqorByteBuffer::Clear() {
  clStart = 0;
  if (ccBytes.capacity() > clKeepCapacity) {
    std::vector<std::uint8_t>().swap(ccBytes);
  } else {
    ccBytes.clear();
  }
}

void TqorByteBuffer::Compact() {
  ccBytes.erase(ccBytes.begin(), ccBytes.begin() + static_cast<std::ptrdiff_t>(clStart));
  clStart = 0;
}
