// delvano-rdp-server: serves one remote program over RDP on loopback, one
// connection after another, until stdin closes. Events go to stdout as JSON
// lines, control lines come on stdin (see qorRdpEventOut, qorRdpControlIn).

#include "qorRdpCertificate.h"
#include "qorRdpControlIn.h"
#include "qorRdpEventOut.h"
#include "qorRdpHandles.h"
#include "qorRdpServerOptions.h"
#include "qorRdpSession.h"

#include <freerdp/channels/channels.h>
#include <winpr/ssl.h>
#include <winpr/wlog.h>
#include <winpr/synch.h>
#include <winpr/winsock.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace {

struct TqorServerState {
  TqorRdpSessionOptions ccOptions;
  TqorRdpEventOut* ccEvents;
  TqorRdpControlIn* ccControl;
  HANDLE ccControlEvent;
};

// Runs the connection to its end before the listener accepts the next.
BOOL ListenerPeerAccepted(freerdp_listener* pcListener, freerdp_peer* pcPeer) {
  auto* lState = static_cast<TqorServerState*>(pcListener->info);
  TqorRdpSession lSession(pcPeer, lState->ccOptions, *lState->ccEvents, *lState->ccControl, lState->ccControlEvent);
  lSession.Run();
  // The session owned and freed the peer; FreeRDP must not.
  return TRUE;
}

// A private directory for a throw-away certificate, removed at exit.
class TqorScratchDir {
 public:
  TqorScratchDir() {
    std::string lTemplate = (std::filesystem::temp_directory_path() / "delvano-rdp-XXXXXX").string();
    if (::mkdtemp(lTemplate.data())) ctPath = lTemplate;
  }
  ~TqorScratchDir() {
    std::error_code lIgnored;
    if (!ctPath.empty()) std::filesystem::remove_all(ctPath, lIgnored);
  }
  TqorScratchDir(const TqorScratchDir&) = delete;
  TqorScratchDir& operator=(const TqorScratchDir&) = delete;
  const std::string& Path() const { return ctPath; }

 private:
  std::string ctPath;
};

// The port the listener got, which differs from the one asked for when
// that was 0.
int BoundPort(freerdp_listener* pcListener) {
  std::array<void*, 8> lFds{};
  int lCount = 0;
  if (!pcListener->GetFileDescriptor(pcListener, lFds.data(), &lCount)) return 0;
  for (int lAt = 0; lAt < lCount && lAt < static_cast<int>(lFds.size()); ++lAt) {
    sockaddr_in lAddress{};
    socklen_t lLength = sizeof lAddress;
    const int lFd = static_cast<int>(reinterpret_cast<std::intptr_t>(lFds[static_cast<std::size_t>(lAt)]));
    if (::getsockname(lFd, reinterpret_cast<sockaddr*>(&lAddress), &lLength) == 0 && lAddress.sin_family == AF_INET)
      return ntohs(lAddress.sin_port);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lError;
  const auto lOptions = ParseRdpServerOptions(std::vector<std::string>(argv + 1, argv + argc), lError);
  if (!lOptions) {
    std::fprintf(stderr, "%s\nusage: delvano-rdp-server --port P --sam FILE [--exec-fails] [--no-window] "
                         "[--cert-dir DIR]\n", lError.c_str());
    return 2;
  }
  // A client gone mid-write must end its session, not the server.
  std::signal(SIGPIPE, SIG_IGN);

  TqorScratchDir lScratch;
  TqorServerState lState{};
  try {
    const std::string lDir = lOptions->ctCertDir.empty() ? lScratch.Path() : lOptions->ctCertDir;
    if (lDir.empty()) throw std::runtime_error("cannot make a directory for the certificate");
    const TqorRdpCertificate lCert = CertificateIn(lDir);
    lState.ccOptions = {lCert.ctCertFile, lCert.ctKeyFile, lOptions->ctSamFile, lOptions->cbExecFails,
                        lOptions->cbNoWindow};
  } catch (const std::exception& lFailure) {
    std::fprintf(stderr, "%s\n", lFailure.what());
    return 1;
  }

  // stdout carries the event lines alone; FreeRDP's log goes to stderr.
  wLog* lRoot = WLog_GetRoot();
  WLog_SetLogAppenderType(lRoot, WLOG_APPENDER_CONSOLE);
  WLog_ConfigureAppender(WLog_GetLogAppender(lRoot), "outputstream", const_cast<char*>("stderr"));
  winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
  WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
  WSADATA lWsa;
  WSAStartup(MAKEWORD(2, 2), &lWsa);

  TqorRdpEventOut lEvents(stdout);
  TqorRdpControlIn lControl(STDIN_FILENO);
  lState.ccEvents = &lEvents;
  lState.ccControl = &lControl;
  lState.ccControlEvent = lControl.Event();

  TqorListener lListener(freerdp_listener_new());
  if (!lListener || !lControl.Event()) return 1;
  lListener->info = &lState;
  lListener->PeerAccepted = ListenerPeerAccepted;
  if (!lListener->Open(lListener.get(), "127.0.0.1", static_cast<UINT16>(lOptions->clPort))) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", lOptions->clPort);
    return 1;
  }
  lEvents.Listening(BoundPort(lListener.get()));

  std::array<HANDLE, 32> lHandles{};
  while (!lControl.Ended()) {
    DWORD lCount = lListener->GetEventHandles(lListener.get(), lHandles.data(), lHandles.size() - 1);
    if (lCount == 0) break;
    lHandles[lCount++] = lControl.Event();
    if (WaitForMultipleObjects(lCount, lHandles.data(), FALSE, INFINITE) == WAIT_FAILED) break;
    // Control lines between sessions have no window to act on; read to see the end.
    lControl.Take();
    if (!lControl.Ended() && !lListener->CheckFileDescriptor(lListener.get())) break;
  }
  lListener.reset();
  WSACleanup();
  return 0;
}
