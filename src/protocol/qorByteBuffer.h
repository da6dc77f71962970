#pragma once
// A FIFO byte buffer for the command buffers and the reader's input.
//
// Bytes are appended at the back and taken from the front. Taking only moves a
// read offset; the consumed front is dropped when it is at least half of the
// storage (or when everything is consumed), so a burst of N small commands
// costs O(total bytes), not O(N * remaining bytes).

#include <cstddef>
#include <cstdint>
#include <vector>

class TqorByteBuffer {
 public:
  std::size_t Size() const { return ccBytes.size() - clStart; }
  bool Empty() const { return Size() == 0; }
  const std::uint8_t* Data() const { return ccBytes.data() + clStart; }

  void Append(const void* ppData, std::size_t plCount);
  // Copies plCount bytes from the front into ppDest (may be null to drop them).
  // Throws EqorProtocolError when fewer bytes are buffered; nothing is taken then.
  void Take(void* ppDest, std::size_t plCount);
  void Clear();

 private:
  void Compact();

  std::vector<std::uint8_t> ccBytes;
  std::size_t clStart = 0;
};
