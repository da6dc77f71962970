#pragma once
#include <stdexcept>

// Raised when bytes from the peer cannot be a valid command: a length that
// points past the received data, an unknown parameter kind, a corrupt zlib
// stream or an absurd size. The connection's byte stream is then unusable.
class EqorProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The byte stream itself cannot be cut into commands any more (an absurd
// size in a header): everything after it is lost and the connection must go.
class EqorStreamError : public EqorProtocolError {
 public:
  using EqorProtocolError::EqorProtocolError;
};
