#pragma once
// Who is on the other end of a TCP connection that came in on loopback: the
// owner of the connecting socket, which is a socket of this machine. A
// forwarded port on 127.0.0.1 is open to every user of the machine; this is
// how a listener keeps it to its own user.
//
// Linux: asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG) for the
// socket with the connection's four addresses, reversed; one request and one
// answer, no scan of /proc. Elsewhere: unknown.
//
// Threads: any; blocks only for the kernel's answer.

#include <optional>

// The uid owning the peer socket of the accepted connection plFd, or none
// when the peer is not a socket of this machine or cannot be found.
std::optional<unsigned> TcpPeerUid(int plFd);
