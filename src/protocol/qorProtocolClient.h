#pragma once
// The client end of the command protocol.
//
// It does not open connections itself: a transport plugs in through five
// callbacks (is-connected, connect, disconnect, read, write) and calls
// ClientConnect, ClientRead and ClientDisconnect. The client reads and cuts
// commands, matches answers to waiting requests, hands the peer's requests to
// its owner as command events, and brings events to the owner's thread.
//
// Threads:
// - the GUI thread (the thread that creates the client) runs Connect,
//   Disconnect, Clear, Send with its wait, the timeout sweep and every
//   synchronised second call;
// - the reader thread is whichever thread calls ClientRead (or the client
//   worker with ilmReceive), or the client's own receiving thread when the
//   transport uses ClientReadLater; first calls of command handlers run there;
// - the event worker makes deferred second calls and hands synchronised ones
//   to the GUI thread;
// - the client worker sends queued commands, reads and reconnects.
// Locks, never held while a handler runs: ccSema (connection query),
// ccSendLock (send list) -> a command's lock (while its bytes go out),
// the result list's lock -> a command's lock (answer hand-over), each
// event queue's own lock, and ccSyncLock (a leaf). No path takes a command's lock and then one of the
// list locks.

#include "qorProtocolEndpoint.h"
#include "qorProtocolEvents.h"
#include "qorProtocolTimeouts.h"
#include "qorProtocolTypes.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TqorProtocolEventWorker;
class TqorProtocolClientWorker;
class TqorProtocolReceiveWorker;
class TqorBaseProtocolClient;

using TqorOnConnectEvent = std::function<void(TqorBaseProtocolClient& Sender, TqorEventState& peEventState)>;
using TqorOnDebugEvent =
    std::function<void(TqorBaseProtocolClient& Sender, const QString& ptMessage, TqorEventState& peEventState)>;
using TqorOnCommandEvent = std::function<void(TqorBaseProtocolClient& Sender, const TqorCommandPtr& pcCommand,
                                              TqorEventState& peEventState)>;
using TqorNotifyEvent = std::function<void(TqorBaseProtocolClient& Sender)>;
using TqorOnIsConnectedEvent = std::function<bool(TqorBaseProtocolClient& Sender)>;
using TqorOnReadDataEvent =
    std::function<int(TqorBaseProtocolClient& Sender, std::uint8_t* ppData, int plBufferSize, void* Data)>;
using TqorOnExternalWriteDataEvent =
    std::function<int(TqorBaseProtocolClient& Sender, const std::uint8_t* ppData, int plSize, void* Data)>;
// A handler raised an error in a second call: the record is dropped and the
// error reported here (on the delivering thread) instead of being retried.
using TqorOnHandlerErrorEvent = std::function<void(TqorBaseProtocolClient& Sender, const std::exception& pcError)>;

class TqorBaseProtocolClient : public QObject, public TqorProtocolEndpoint {
 public:
  explicit TqorBaseProtocolClient(QObject* AOwner = nullptr);
  ~TqorBaseProtocolClient() override;

  // ---- connection ----
  void Connect(int plWaitTimeout);
  void Disconnect();
  bool Active();
  void DoIdle();
  void Clear();
  void LogDebug(const std::string& ptMessage) override;

  // ---- sending ----
  bool Send(const TqorCommandPtr& pcCommand);
  void SendAnswer(const TqorCommandPtr& pcCommand);
  void WaitForSent(int plTimeout);
  int SendListCount() const;

  // ---- timeouts ----
  void StartTimeout(std::shared_ptr<void> pcObject, int plTimeout) { ccTimeoutList.StartTimeout(std::move(pcObject), plTimeout); }
  std::shared_ptr<void> StopTimeout(const void* pcObject) { return ccTimeoutList.StopTimeout(pcObject); }
  bool TimeoutActive(const void* pcObject) const { return ccTimeoutList.TimeoutActive(pcObject); }
  TqorTimeoutList& TimeoutList() { return ccTimeoutList; }

  // ---- entry points for the transport ----
  void ClientConnect();
  void ClientRead();
  void ClientDisconnect();
  // The same, handed to the client's receiving thread so that the caller
  // (a transport's I/O thread) never runs a handler. Read passes and posted
  // work run there one at a time, in the order they were asked for; nothing
  // runs before Connect started the thread or after Disconnect or
  // StopReceiving.
  void ClientReadLater();
  void PostToReceiver(std::function<void()> pcTask);
  // Stops the receiving thread and waits for a pass in progress; owners call
  // it first thing in their destructors, before their handlers' state goes.
  void StopReceiving();
  bool OnReceiverThread() const;

  // ---- event delivery ----
  // pcSender is the event timer (then the defer list goes first) or anything else.
  void ProcessEventList(const void* pcSender);
  void ProcessDeferList();
  int EventListCount() const { return ccEventList.Count(); }
  int DeferListCount() const { return ccDeferList.Count(); }

  // ---- properties ----
  QObject* ExternalRef() const { return ccExternalRef.data(); }
  void SetExternalRef(QObject* pcRef) { ccExternalRef = pcRef; }
  void* Data() const { return ccData; }
  void SetData(void* pcData) { ccData = pcData; }
  bool AutoReconnect() const { return cbAutoReconnect; }
  void SetAutoReconnect(bool pbValue) {
    cbAutoReconnect = pbValue;
    WakeClientWorker();
  }
  TqorWaitMode WaitMode() const { return ceWaitMode; }
  void SetWaitMode(TqorWaitMode peMode) { ceWaitMode = peMode; }
  TqorLoopModes LoopMode() const { return ceLoopMode.load(); }
  void SetLoopMode(TqorLoopModes peModes) {
    ceLoopMode = peModes;
    WakeClientWorker();
  }
  bool WantActive() const { return cbWantActive; }
  bool UseEventThread() const { return cbUseEventThread; }
  void SetUseEventThread(bool pbValue) { cbUseEventThread = pbValue; }
  bool RunEventThreadOnStart() const { return cbRunEventThreadOnStart; }
  void SetRunEventThreadOnStart(bool pbValue) { cbRunEventThreadOnStart = pbValue; }
  bool NeedFree() const { return !LoopMode().Contains(ilmSend); }
  // Bounds of waits that would otherwise be open-ended, so no wait can hang
  // the GUI thread for ever (seconds).
  int DisconnectTimeout() const { return clDisconnectTimeout; }
  void SetDisconnectTimeout(int plSeconds) { clDisconnectTimeout = plSeconds; }
  // Seconds between reconnect attempts (5).
  int ReconnectInterval() const { return clReconnectInterval; }
  void SetReconnectInterval(int plSeconds) { clReconnectInterval = plSeconds; }

  TqorOnConnectEvent OnConnect, OnDisconnect;
  TqorOnDebugEvent OnDebug;
  TqorOnCommandEvent OnCommand;
  TqorNotifyEvent OnIdle;
  TqorOnHandlerErrorEvent OnHandlerError;
  TqorOnIsConnectedEvent OnExternalIsConnected;
  TqorNotifyEvent OnExternalConnect, OnExternalDisconnect;
  TqorOnReadDataEvent OnExternalReadData;
  TqorOnExternalWriteDataEvent OnExternalWriteData;

  // One read pass on the calling thread (the transport's or the worker's).
  void DoRead();
  // One sending pass over the send list (the client worker).
  void DoSend();
  // Empties the send list (the client worker, before it stops).
  void ClearSendList();

 protected:
  virtual void DoConnect();
  virtual void DoDisconnect();
  virtual void DoDebug(const QString& ptMessage);
  virtual void DoCommand(const TqorCommandPtr& pcCommand);
  void HandleRequest(const TqorCommandPtr& pcCommand) override { DoCommand(pcCommand); }
  int TransportWrite(const std::uint8_t* ppData, int plSize) override;

 private:
  friend class TqorProtocolEventWorker;
  friend class TqorProtocolClientWorker;
  friend class TqorProtocolReceiveWorker;

  void QueueSecondCalls(TqorEventState peState, TqorEventType peEvent, const TqorEventValue& pcData);
  void Deliver(TqorThreadList& pcList, TqorEventState peState);
  void StopWorkers();
  void JoinRetired();
  // Any thread: the client worker looks at the connection and its queue now.
  void WakeClientWorker();
  bool WaitUntil(const std::function<bool()>& pcDone, int plSeconds);

  QPointer<QObject> ccExternalRef;
  void* ccData = nullptr;
  std::atomic<bool> cbAutoReconnect{false};
  std::atomic<TqorLoopModes> ceLoopMode{TqorLoopModes{ilmReconnect}};
  std::atomic<bool> cbWantActive{false};
  TqorWaitMode ceWaitMode = iwmWaitFor;
  bool cbUseEventThread = true;
  bool cbRunEventThreadOnStart = false;
  int clDisconnectTimeout = 30;
  int clReconnectInterval = 5;

  std::recursive_mutex ccSema;
  mutable std::mutex ccSendLock;
  std::deque<TqorCommandPtr> ccSendList;
  TqorTimeoutList ccTimeoutList;
  TqorThreadList ccEventList;
  TqorThreadList ccDeferList;
  std::unique_ptr<TqorProtocolEventWorker> ccEventThread;
  // Written only under ccWorkerLock (a leaf), so that other threads can wake
  // the worker; the owner's thread reads it without.
  std::mutex ccWorkerLock;
  std::unique_ptr<TqorProtocolClientWorker> ccReadThread;
  // Lives from the first Connect until StopReceiving; ccReceiverLock guards
  // the pointer (transports reach it from their own threads) and is a leaf.
  mutable std::mutex ccReceiverLock;
  std::unique_ptr<TqorProtocolReceiveWorker> ccReceiveThread;
  // Workers asked to stop from their own thread; joined later.
  std::vector<std::unique_ptr<TqorProtocolEventWorker>> ccRetiredEventThreads;
  std::vector<std::unique_ptr<TqorProtocolClientWorker>> ccRetiredReadThreads;
  std::vector<std::unique_ptr<TqorProtocolReceiveWorker>> ccRetiredReceiveThreads;
  std::unique_ptr<QTimer> ccEventTimer;
  std::mutex ccReadLock;  // one read pass at a time
  // Synchronised second calls: the event worker posts ticket n to the GUI
  // thread and waits until clSyncDone reaches n. Both under ccSyncLock.
  std::mutex ccSyncLock;
  std::condition_variable ccSyncRan;
  std::uint64_t clSyncPosted = 0;
  std::uint64_t clSyncDone = 0;
};
