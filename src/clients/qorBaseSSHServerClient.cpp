/*
 * Carries the command protocol over a direct SSH channel. The protocol's external hooks call
 * TransportConnect, TransportReadData and TransportWriteData. The SSH client's callbacks report
 * back through SSHAfterConnect and SSHAfterDisconnect, which open the channel, start the protocol
 * or report a lost connection. Connect stores RCX-encoded credentials and drives the protocol's
 * Connect. After a loss, cbServerAvailable and cbStartup decide whether a reconnect tries SSH at
 * once or first waits for a detached probe to see the port open.
 */
#include "qorBaseSSHServerClient.h"

#include "qorCodePage.h"
#include "qorRCXClass.h"
#include "qorRCXKeys.h"
#include "qorServingWait.h"
#include "qorSocket.h"

#include <QThread>

#include <chrono>
#include <thread>

namespace {

// The credentials travel as RCX codes of the credential key pair.
std::string CredentialCode(const QString& ptText) {
  // Both the name and the password are encoded to the same field length of 128.
  return RCXEncodeWith(CredentialKeyPair().KeyA, CredentialKeyPair().KeyB, ptText, 128);
}

}  // namespace

TqorBaseSSHClient::TqorBaseSSHClient(QObject* AOwner)
    : QObject(AOwner),
      ccClient(std::make_unique<TqorSSHClient>()),
      ccDirectChannel(std::make_unique<TqorSSHChannel>(*ccClient)),
      ccProtocol(std::make_unique<TqorBaseProtocolClient>(this)),
      ccProbeLink(std::make_shared<TqorProbeLink>()) {
  // The probe threads reach the component only through this link. The destructor clears the link
  // under its lock.
  ccProbeLink->ccClient = this;
  ccDirectChannel->Direct = true;
  // On the I/O thread: note the time and wake the receiving thread, nothing more.
  ccDirectChannel->OnAsyncReceive = [this] {
    clLastReceivedMs = NowMs();
    // This wakes the protocol's receiving thread only when its loop does not already poll for
    // received data.
    if (!ccProtocol->LoopMode().Contains(ilmReceive)) ccProtocol->ClientReadLater();
  };
  ccClient->OnServerKeyValidate = [this](const std::string& f) { return SSHServerKeyValidate(f); };
  ccClient->AfterConnect = [this] { SSHAfterConnect(); };
  ccClient->AfterDisconnect = [this] { SSHAfterDisconnect(); };
  ccClient->BeforeConnect = [this] { SSHBeforeConnect(); };
  ccClient->BeforeDisconnect = [this] { SSHBeforeDisconnect(); };
  // The protocol's own reconnecting is off until SetAutoReconnect turns it on; SetupProtocol
  // derives the loop mode from that setting.
  ccProtocol->SetAutoReconnect(false);
  SetupProtocol();
}

TqorBaseSSHClient::~TqorBaseSSHClient() {
  // The destructor first stops the receiving thread and any running SSH connect, then detaches
  // running probes, and only then frees the protocol, the channel and the client in that order,
  // because the protocol's hooks use the other two.
  ccProtocol->StopReceiving();
  ccClient->CancelConnect();
  {
    std::lock_guard lLock(ccProbeLink->ccLock);  // waits for a probe's event in flight
    ccProbeLink->ccClient = nullptr;
  }
  if (ccProtocol->Active() || ccProtocol->WantActive()) ccProtocol->Disconnect();
  ccProtocol.reset();
  ccDirectChannel.reset();
  ccClient.reset();
}

void TqorBaseSSHClient::SetAutoReconnect(bool pbValue) {
  ccProtocol->SetAutoReconnect(pbValue);
  SetupProtocol();
}

void TqorBaseSSHClient::SetupProtocol() {
  TqorBaseProtocolClient& p = *ccProtocol;
  // The protocol's loop includes reconnecting only with AutoReconnect on. Without it, a lost
  // connection ends in ConnectionLost's full Disconnect.
  p.SetLoopMode(p.AutoReconnect() ? TqorLoopModes{ilmReconnect} : TqorLoopModes{});
  p.SetWaitMode(iwmLoopNew);
  p.SetExternalRef(this);
  // The read pass takes what the channel holds in pieces of this size: 64 KiB,
  // so that a document chunk (100 KiB) is two reads, not thirteen of 8 KiB.
  p.SetBufferSize(64 * 1024);
  // The handlers are bound again on every call, and Connect calls this method before each login.
  p.OnConnect = [this](TqorBaseProtocolClient& s, TqorEventState& e) { ProtocolConnect(s, e); };
  p.OnDisconnect = [this](TqorBaseProtocolClient& s, TqorEventState& e) { ProtocolDisconnect(s, e); };
  p.OnDebug = [this](TqorBaseProtocolClient& s, const QString& m, TqorEventState& e) { ProtocolDebug(s, m, e); };
  p.OnCommand = [this](TqorBaseProtocolClient& s, const TqorCommandPtr& c, TqorEventState& e) {
    ProtocolCommand(s, c, e);
  };
  p.OnExternalConnect = [this](TqorBaseProtocolClient&) { TransportConnect(); };
  p.OnExternalDisconnect = [this](TqorBaseProtocolClient&) { TransportDisconnect(); };
  p.OnExternalIsConnected = [this](TqorBaseProtocolClient&) { return TransportIsConnected(); };
  p.OnExternalReadData = [this](TqorBaseProtocolClient&, std::uint8_t* d, int n, void*) { return TransportReadData(d, n); };
  p.OnExternalWriteData = [this](TqorBaseProtocolClient&, const std::uint8_t* d, int n, void*) {
    return TransportWriteData(d, n);
  };
}

std::int64_t TqorBaseSSHClient::NowMs() {
  using namespace std::chrono;
  // This uses the steady clock, so changes to the system time do not move the value.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool TqorBaseSSHClient::Connect(int plTimeout) {
  ctLastError.clear();
  ceLastErrorKind = skFailed;
  cbConnectFailed = false;
  cbConnectCancelled = false;
  cbConnecting = true;
  // The guard clears cbConnecting on every way out of Connect, including an exception that the
  // catch below does not take.
  struct TqorConnecting {
    bool& cb;
    ~TqorConnecting() { cb = false; }
  } lConnecting{cbConnecting};
  try {
    SetupProtocol();
    ccClient->HostName = ctHost;
    ccClient->Port = clPort;
    ccClient->User = CredentialCode(ctUserName);
    ccClient->Password = CredentialCode(ctPassword);
    // A timeout of 0 or less keeps the configured SSHTimeout.
    if (plTimeout > 0) ccClient->Timeout = plTimeout;
    ccDirectChannel->DestHost = ctHost;
    ccDirectChannel->DestPort = -1;
    ccClient->AllowConnect();
    ccProtocol->Connect(plTimeout);
  } catch (const std::exception& e) {
    ctLastError = QString::fromUtf8(e.what());
    cbConnectFailed = true;
  }
  // A cancel is checked before a failure. A cancelled connect usually also set cbConnectFailed in
  // TransportConnect, but Disconnect has already done the cleanup.
  if (cbConnectCancelled) {
    ctLastError = QString::fromUtf8(ctConnectCancelled);
    return false;
  }
  if (cbConnectFailed) {
    // Nothing of a failed login stays behind: no reconnect worker, no
    // half-open SSH connection.
    ccProtocol->Disconnect();
    ccProtocol->Clear();
    TransportDisconnect();
    // cbStartup set to true makes the next TransportConnect try SSH at once instead of waiting for
    // a probe.
    cbStartup = true;
    return false;
  }
  return true;
}

void TqorBaseSSHClient::Disconnect() {
  // The cancel is only recorded while a Connect is running; Connect reads it once the connect
  // returns.
  if (cbConnecting) cbConnectCancelled = true;
  ccClient->CancelConnect();
  ccProtocol->WaitForSent(10);
  ccProtocol->Disconnect();
  ccProtocol->Clear();
  if (ccClient->Connected()) TransportDisconnect();
  cbStartup = true;
}

void TqorBaseSSHClient::CheckConnect() { TqorCheckConnectThread::Start(*this); }

// ---- transport -------------------------------------------------------------------

void TqorBaseSSHClient::TransportConnect() {
  // After a lost connection both flags are false. Example: the port is down, so the probe keeps
  // cbServerAvailable false and this returns; once a probe sees the port open, the next call goes
  // on to connect.
  if (!cbServerAvailable && !cbStartup) {
    // After a loss the SSH connect is retried only once a probe saw the port.
    CheckConnect();
    return;
  }
  // On the reconnect worker a changed server key is passed to the owner's thread by a queued call.
  // The rethrow lets the worker count the attempt as failed.
  if (QThread::currentThread() != thread()) {
    try {
      ccClient->Connect();  // the reconnect worker may block
    } catch (const EqorSSHError& e) {
      if (e.Kind() == skKeyChanged) {
        QMetaObject::invokeMethod(
            this, [this, lWhy = QString::fromUtf8(e.what())] { ServerKeyChanged(lWhy); }, Qt::QueuedConnection);
      }
      throw;
    }
    return;
  }
  // The owner's thread keeps serving its events while the name is looked up,
  // the TCP connect and the SSH handshake run; a Disconnect from one of those
  // events cancels the attempt, which then ends at once.
  try {
    RunServingEvents([lSsh = ccClient.get()] { lSsh->Connect(); });
  } catch (const std::exception& e) {
    const auto* lSshError = dynamic_cast<const EqorSSHError*>(&e);
    // A cancelled SSH connect marks the Connect as cancelled, so Connect reports the cancel rather
    // than an error. The rethrow makes the protocol's Connect fail.
    if (lSshError != nullptr && lSshError->Kind() == skCancelled) cbConnectCancelled = true;
    ceLastErrorKind = lSshError != nullptr ? lSshError->Kind() : skFailed;
    ctLastError = QString::fromUtf8(e.what());
    cbConnectFailed = true;
    throw;
  }
}

void TqorBaseSSHClient::TransportDisconnect() {
  ccDirectChannel->Disconnect();
  ccClient->Disconnect();
}

bool TqorBaseSSHClient::TransportIsConnected() {
  return ccDirectChannel && ccClient->Connected() && ccDirectChannel->Connected();
}

int TqorBaseSSHClient::TransportReadData(std::uint8_t* ppData, int plBufferSize) {
  // Returns 0 when nothing is pending, so a read pass never waits on the channel.
  if (!ccClient->Connected() || ccDirectChannel->InCount() <= 0) return 0;
  return ccDirectChannel->ReadNoWait(ppData, plBufferSize);
}

int TqorBaseSSHClient::TransportWriteData(const std::uint8_t* ppData, int plSize) {
  // Writes nothing and returns 0 when the SSH connection is down.
  return ccClient->Connected() ? ccDirectChannel->WriteBuffer(ppData, plSize) : 0;
}

bool TqorBaseSSHClient::SSHServerKeyValidate(const std::string&) {
  // Every server key is accepted; the server proves itself by the challenge.
  return true;
}

void TqorBaseSSHClient::SSHAfterConnect() {
  // The channel is opened before the protocol is told that the transport is up. Clearing cbStartup
  // routes later reconnects through the probe.
  ccDirectChannel->Connect();
  ccProtocol->ClientConnect();
  cbStartup = false;
}

// Availability is cleared both before and after a disconnect, so a reconnect first waits for a
// probe to see the port again.
void TqorBaseSSHClient::SSHBeforeDisconnect() { cbServerAvailable = false; }

void TqorBaseSSHClient::SSHAfterDisconnect() {
  cbServerAvailable = false;
  // When called on the I/O thread, ConnectionLost is posted to the receiving thread, because it
  // may wait and run handlers.
  if (ccClient->OnLoopThread()) {
    // The I/O thread ends here; what follows may wait and runs handlers.
    ccProtocol->PostToReceiver([this] { ConnectionLost(); });
  } else {
    ConnectionLost();
  }
}

void TqorBaseSSHClient::ConnectionLost() {
  // With AutoReconnect the protocol is only told the transport dropped, and its worker retries
  // through TransportConnect. Otherwise the session is ended and the next Connect starts fresh.
  if (ccProtocol->AutoReconnect()) {
    ccProtocol->ClientDisconnect();
  } else {
    ccProtocol->Disconnect();
    cbStartup = true;
  }
}

// ---- forwarded protocol events ----------------------------------------------------

void TqorBaseSSHClient::ProtocolConnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState) {
  if (OnConnect) OnConnect(Sender, peEventState);
}

void TqorBaseSSHClient::ProtocolDisconnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState) {
  if (OnDisconnect) OnDisconnect(Sender, peEventState);
}

void TqorBaseSSHClient::ProtocolDebug(TqorBaseProtocolClient& Sender, const QString& ptMessage,
                                      TqorEventState& peEventState) {
  if (OnDebug) OnDebug(Sender, ptMessage, peEventState);
}

void TqorBaseSSHClient::ProtocolCommand(TqorBaseProtocolClient& Sender, const TqorCommandPtr& pcCommand,
                                        TqorEventState& peEventState) {
  if (OnCommand) OnCommand(Sender, pcCommand, peEventState);
}

// ---- reachability probe -----------------------------------------------------------

void TqorCheckConnectThread::Start(TqorBaseSSHClient& pcClient) {
  // Host, port and timeout are copied on the caller's thread, so the probe thread never reads the
  // component's fields. The shared link keeps the mutex alive after the component is gone.
  const std::string lHost = TextToAnsi(pcClient.ctHost);
  const int lPort = pcClient.clPort;
  const int lTimeout = pcClient.clProbeTimeoutMs;
  std::shared_ptr<TqorBaseSSHClient::TqorProbeLink> lLink = pcClient.ccProbeLink;
  std::thread([lHost, lPort, lTimeout, lLink] {
    const bool cbConnectPossible = ProbeTcpPort(lHost, lPort, lTimeout);
    std::lock_guard lLock(lLink->ccLock);
    TqorBaseSSHClient* c = lLink->ccClient;
    // A null client means the component was destroyed. Only a change in availability is stored and
    // announced, and the lock is held during the handler, so the destructor waits for it.
    if (c == nullptr || c->cbServerAvailable == cbConnectPossible) return;
    c->cbServerAvailable = cbConnectPossible;
    if (c->OnServerAvailableChanged) c->OnServerAvailableChanged(*c);
  }).detach();
}
