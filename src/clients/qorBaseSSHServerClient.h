#pragma once
// The root of the session client chain: the command protocol carried over a
// direct SSH channel, login with RCX-encoded credentials, reconnection, and a
// background probe of the server's port.
//
// Threads: Connect, Disconnect and CheckConnect run on the owner's (GUI)
// thread. The SSH connect runs on a thread of its own while Connect serves
// the owner's events (so a login never freezes the window, and Disconnect
// from one of those events cancels it), or on the protocol's worker when it
// reconnects. The SSH I/O thread only moves bytes: received bytes are read,
// and the server's requests first handled, on the protocol client's
// receiving thread, which also takes the notice of a lost connection. Each
// probe runs on a thread of its own and raises OnServerAvailableChanged there.

#include "qorProtocolClient.h"
#include "qorSshClient.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class TqorBaseSSHClient;
using TqorNotifySSHEvent = std::function<void(TqorBaseSSHClient& Sender)>;

class TqorBaseSSHClient : public QObject {
 public:
  explicit TqorBaseSSHClient(QObject* AOwner = nullptr);
  ~TqorBaseSSHClient() override;

  virtual bool Connect(int plTimeout);
  virtual void Disconnect();
  virtual void CheckConnect();
  bool Send(const TqorCommandPtr& pcCommand) { return ccProtocol->Send(pcCommand); }
  void SendAnswer(const TqorCommandPtr& pcCommand) { ccProtocol->SendAnswer(pcCommand); }
  void StartTimeout(std::shared_ptr<void> pcObject, int plTimeout) { ccProtocol->StartTimeout(std::move(pcObject), plTimeout); }
  std::shared_ptr<void> StopTimeout(const void* pcObject) { return ccProtocol->StopTimeout(pcObject); }
  bool TimeoutActive(const void* pcObject) const { return ccProtocol->TimeoutActive(pcObject); }
  void LogDebug(const std::string& ptMessage) { ccProtocol->LogDebug(ptMessage); }

  bool Active() const { return ccProtocol && ccProtocol->Active(); }
  int Port() const { return clPort; }
  void SetPort(int plPort) { clPort = plPort; }
  const QString& Host() const { return ctHost; }
  void SetHost(const QString& ptHost) { ctHost = ptHost; }
  const QString& UserName() const { return ctUserName; }
  void SetUserName(const QString& ptValue) { ctUserName = ptValue; }
  const QString& Password() const { return ctPassword; }
  void SetPassword(const QString& ptValue) { ctPassword = ptValue; }
  bool AutoReconnect() const { return ccProtocol->AutoReconnect(); }
  void SetAutoReconnect(bool pbValue);
  bool Debug() const { return cbDebug; }
  void SetDebug(bool pbValue) { cbDebug = pbValue; }
  bool DebugProtocol() const { return ccProtocol->Debug(); }
  void SetDebugProtocol(bool pbValue) { ccProtocol->SetDebug(pbValue); }
  int EventListCount() const { return ccProtocol->EventListCount(); }
  bool NeedFree() const { return ccProtocol->NeedFree(); }
  const QString& LastError() const { return ctLastError; }
  // Why the last Connect failed (owner thread).
  TqorSSHErrorKind LastErrorKind() const { return ceLastErrorKind; }
  // Where the session server's key is pinned (see TqorSSHClient::KnownHostsFile);
  // set before the first Connect.
  void SetKnownHostsFile(const QString& ptPath) { ccClient->KnownHostsFile = ptPath.toStdString(); }
  // The running Connect was ended by Disconnect: it reports nothing more.
  bool ConnectCancelled() const { return cbConnectCancelled; }
  bool ServerAvailable() const { return cbServerAvailable; }
  TqorBaseProtocolClient& Protocol() { return *ccProtocol; }
  // SSH connect time-out when Connect gets none (seconds).
  int SSHTimeout() const { return ccClient->Timeout; }
  void SetSSHTimeout(int plSeconds) { ccClient->Timeout = plSeconds; }
  // Timeout of a reachability probe (5 s).
  int ProbeTimeoutMs() const { return clProbeTimeoutMs; }
  void SetProbeTimeoutMs(int plMs) { clProbeTimeoutMs = plMs; }

  TqorOnConnectEvent OnConnect, OnDisconnect;
  TqorOnDebugEvent OnDebug;
  TqorOnCommandEvent OnCommand;
  TqorNotifySSHEvent OnTimeout;  // never raised
  TqorNotifySSHEvent OnServerAvailableChanged;

 protected:
  void SetupProtocol();
  // Steady-clock milliseconds of the last bytes from the server.
  std::int64_t LastReceivedMs() const { return clLastReceivedMs; }
  void SetLastReceivedMs(std::int64_t plMs) { clLastReceivedMs = plMs; }
  static std::int64_t NowMs();
  virtual bool SSHServerKeyValidate(const std::string& ptFingerprint);
  virtual void SSHBeforeConnect() {}
  virtual void SSHAfterConnect();
  virtual void SSHAfterDisconnect();
  virtual void SSHBeforeDisconnect();
  virtual void TransportConnect();
  // A reconnect met another key than the session's server showed before
  // (owner thread; the reconnects go on failing until the owner ends them).
  virtual void ServerKeyChanged(const QString&) {}
  void ConnectionLost();
  virtual void TransportDisconnect();
  virtual void ProtocolConnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState);
  virtual void ProtocolDisconnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState);
  virtual void ProtocolDebug(TqorBaseProtocolClient& Sender, const QString& ptMessage, TqorEventState& peEventState);
  virtual void ProtocolCommand(TqorBaseProtocolClient& Sender, const TqorCommandPtr& pcCommand,
                               TqorEventState& peEventState);
  bool TransportIsConnected();
  int TransportReadData(std::uint8_t* ppData, int plBufferSize);
  int TransportWriteData(const std::uint8_t* ppData, int plSize);

  // Declared before the protocol client so that they are freed after it.
  std::unique_ptr<TqorSSHClient> ccClient;
  std::unique_ptr<TqorSSHChannel> ccDirectChannel;
  std::unique_ptr<TqorBaseProtocolClient> ccProtocol;
  int clPort = 0;
  QString ctHost;
  QString ctUserName;
  QString ctPassword;
  bool cbDebug = false;
  std::atomic<bool> cbServerAvailable{false};
  std::atomic<bool> cbStartup{true};
  QString ctLastError;
  TqorSSHErrorKind ceLastErrorKind = skFailed;  // owner thread
  int clProbeTimeoutMs = 5000;
  std::atomic<std::int64_t> clLastReceivedMs{0};
  bool cbConnecting = false;        // owner thread: Connect is running
  bool cbConnectCancelled = false;  // owner thread
  bool cbConnectFailed = false;     // owner thread

 private:
  friend class TqorCheckConnectThread;
  // Shared with running probes, which may end after the component is gone.
  struct TqorProbeLink {
    std::mutex ccLock;
    TqorBaseSSHClient* ccClient = nullptr;
  };
  std::shared_ptr<TqorProbeLink> ccProbeLink;
};

// One reachability probe of the component's host and port; runs on its own
// thread and ends by itself.
class TqorCheckConnectThread {
 public:
  static void Start(TqorBaseSSHClient& pcClient);
};
