/*
 * Finds the uid that owns the other end of a TCP connection by asking the kernel's socket
 * diagnostics over netlink. FillId reads the connection's local and peer addresses and stores them
 * swapped, so the request names the peer's socket as that socket sees itself. TcpPeerUid wraps
 * this in one request, reads one answer, checks it, and returns its uid.
 */
#include "qorPeerCredentials.h"

#include "qorSocket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// Our socket's view reversed: the peer's source is its address, its
// destination ours.
template <class TAddress, class TPort, class TIp>
void Reverse(const sockaddr_storage& pcOurs, const sockaddr_storage& pcPeer, TPort TAddress::*pcPort,
             TIp TAddress::*pcIp, inet_diag_sockid& pcId) {
  // The IP must fit the diagnostic address array, which holds an IPv6 address and so also an IPv4
  // one.
  static_assert(sizeof(TIp) <= sizeof pcId.idiag_src);
  const auto& o = reinterpret_cast<const TAddress&>(pcOurs);
  const auto& p = reinterpret_cast<const TAddress&>(pcPeer);
  // Ports are copied raw, in network byte order, as the diagnostic id expects.
  pcId.idiag_sport = p.*pcPort;
  pcId.idiag_dport = o.*pcPort;
  std::memcpy(pcId.idiag_src, &(p.*pcIp), sizeof(TIp));
  std::memcpy(pcId.idiag_dst, &(o.*pcIp), sizeof(TIp));
}

bool FillId(int plFd, inet_diag_req_v2& pcRequest) {
  sockaddr_storage lOurs{}, lPeer{};
  socklen_t lOursLength = sizeof lOurs, lPeerLength = sizeof lPeer;
  if (::getsockname(plFd, reinterpret_cast<sockaddr*>(&lOurs), &lOursLength) != 0 ||
      ::getpeername(plFd, reinterpret_cast<sockaddr*>(&lPeer), &lPeerLength) != 0 ||
      lOurs.ss_family != lPeer.ss_family) {
    return false;
  }
  pcRequest.sdiag_family = static_cast<std::uint8_t>(lOurs.ss_family);
  if (lOurs.ss_family == AF_INET) {
    Reverse(lOurs, lPeer, &sockaddr_in::sin_port, &sockaddr_in::sin_addr, pcRequest.id);
    return true;
  }
  if (lOurs.ss_family == AF_INET6) {
    Reverse(lOurs, lPeer, &sockaddr_in6::sin6_port, &sockaddr_in6::sin6_addr, pcRequest.id);
    return true;
  }
  // Any family other than IPv4 or IPv6 gives no id, and so no uid.
  return false;
}

}  // namespace

std::optional<unsigned> TcpPeerUid(int plFd) {
  struct {
    nlmsghdr ccHeader;
    inet_diag_req_v2 ccRequest;
  } lMessage{};
  lMessage.ccHeader.nlmsg_len = sizeof lMessage;
  lMessage.ccHeader.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  lMessage.ccHeader.nlmsg_flags = NLM_F_REQUEST;
  lMessage.ccRequest.sdiag_protocol = IPPROTO_TCP;
  // Every bit is set, so the socket matches in any TCP state.
  lMessage.ccRequest.idiag_states = ~0U;
  // No cookie is known, so the kernel matches by addresses and ports alone.
  lMessage.ccRequest.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  lMessage.ccRequest.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!FillId(plFd, lMessage.ccRequest)) return std::nullopt;

  const TqorFd lNetlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!lNetlink.Valid()) return std::nullopt;
  sockaddr_nl lKernel{};
  lKernel.nl_family = AF_NETLINK;
  if (::sendto(lNetlink.Get(), &lMessage, sizeof lMessage, 0, reinterpret_cast<sockaddr*>(&lKernel),
               sizeof lKernel) != static_cast<ssize_t>(sizeof lMessage)) {
    return std::nullopt;
  }
  // The alignment lets the buffer's start be read as an nlmsghdr.
  alignas(nlmsghdr) char lAnswer[8192];
  const ssize_t n = ::recv(lNetlink.Get(), lAnswer, sizeof lAnswer, 0);
  if (n < 0) return std::nullopt;
  // The kernel's answer is checked like any input: one message of the
  // expected kind and length, for the socket asked about.
  const auto* lHeader = reinterpret_cast<const nlmsghdr*>(lAnswer);
  // NLMSG_OK checks that the header and its stated length fit in the n bytes received. An error
  // reply, such as socket not found, fails the type check.
  if (!NLMSG_OK(lHeader, static_cast<unsigned>(n)) || lHeader->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      lHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* lFound = static_cast<const inet_diag_msg*>(NLMSG_DATA(lHeader));
  // As a further check, the answer must carry the ports that were asked about.
  if (lFound->id.idiag_sport != lMessage.ccRequest.id.idiag_sport ||
      lFound->id.idiag_dport != lMessage.ccRequest.id.idiag_dport) {
    return std::nullopt;
  }
  return lFound->idiag_uid;
}
