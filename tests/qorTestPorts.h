#pragma once
// A loopback port that refuses every connection for as long as this object
// lives: the socket is bound but never listens. Unlike a port that was bound
// and closed again, no test running in parallel can take it meanwhile.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

class TqorRefusingPort {
 public:
  // Any port, or the first from plFrom on that can be bound.
  explicit TqorRefusingPort(int plFrom = 0) : clSocket(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (clSocket < 0) throw std::runtime_error("no socket");
    const int lLast = plFrom == 0 ? 0 : plFrom + 1000;
    for (int lPort = plFrom; lPort <= lLast; ++lPort) {
      sockaddr_in lAddress{};
      lAddress.sin_family = AF_INET;
      lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      lAddress.sin_port = htons(static_cast<std::uint16_t>(lPort));
      socklen_t lLength = sizeof(lAddress);
      if (::bind(clSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof(lAddress)) == 0 &&
          ::getsockname(clSocket, reinterpret_cast<sockaddr*>(&lAddress), &lLength) == 0) {
        clPort = ntohs(lAddress.sin_port);
        return;
      }
    }
    ::close(clSocket);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ~TqorRefusingPort() { ::close(clSocket); }
  TqorRefusingPort(const TqorRefusingPort&) = delete;
  TqorRefusingPort& operator=(const TqorRefusingPort&) = delete;

  int Port() const { return clPort; }

 private:
  int clSocket;
  int clPort = 0;
};
