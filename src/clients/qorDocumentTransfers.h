#pragma once
// Documents that move in chunks between the session server and this client,
// each under a transfer handle.
//
// Ownership: the protocol client's timeout list holds the only lasting
// reference to a running transfer and lets go of it when no chunk or request
// came for its timeout. The table here only remembers handles (weak), so a
// transfer that ran out is gone without anyone sweeping the table. Whoever
// handles a chunk holds the transfer (shared) while it works on it, so the
// sweep never frees a transfer under a chunk or request being handled.
//
// Memory: a transfer holds its document in a spool stream, in memory while
// it is small and in an owner-only temporary file once it grows past a few
// MB (removed with the transfer: when it is done, failed or ran out), so a
// document costs about that much memory whatever its size.
//
// Caps: a server could otherwise open transfers until this client runs out
// of room. At most MaxRunning transfers run at once, and together they hold
// at most MaxHeldBytes (each counts what it reserved: a received document its
// announced size, a pulled file its size).
//
// Threads: chunks and requests are handled on the SSH receiving thread, the
// second call of a received document on the GUI thread, the sweep on the GUI
// thread. ccLock guards the handle table, the caps and every transfer's
// clHeldBytes; a transfer's contents are touched by one thread at a time: the
// receiving thread until the transfer is complete, then only read
// (cbComplete, set under the transfer's ccLock). Lock order: a transfer's
// ccLock, then the list's.

#include "qorProtocolTimeouts.h"
#include "qorSpoolDevice.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct TqorDocumentTransfer {
  explicit TqorDocumentTransfer(int plHandle) : clHandle(plHandle) {}

  const int clHandle;
  std::mutex ccLock;
  bool cbComplete = false;
  // A document coming in: its announced size and the bytes so far.
  qint64 clTotal = -1;
  qint64 clReceived = 0;
  QString ctFileInfo;
  // The document coming in (appended chunk by chunk), or the file going out
  // in chunks from clPosition.
  TqorSpoolDevice ccStream;
  qint64 clPosition = 0;
  // Bytes counted for it against the list's cap; under the list's ccLock.
  qint64 clHeldBytes = 0;
};
using TqorDocumentTransferPtr = std::shared_ptr<TqorDocumentTransfer>;

class TqorDocumentTransferList {
 public:
  static constexpr int clDefaultMaxRunning = 4;
  static constexpr qint64 clDefaultMaxHeldBytes = 512 * 1024 * 1024;

  explicit TqorDocumentTransferList(TqorTimeoutList& pcTimeouts) : ccTimeouts(pcTimeouts) {}

  // Caps for what comes next; running transfers keep what they reserved.
  void SetLimits(int plMaxRunning, qint64 plMaxHeldBytes);
  int MaxRunning();
  qint64 MaxHeldBytes();

  // A new transfer under a handle no running transfer has, running for
  // plTimeoutSeconds from now; null when MaxRunning transfers run already.
  TqorDocumentTransferPtr Create(int plTimeoutSeconds);
  // Reserves plBytes of the cap for the transfer (in place of what it held
  // before); false, reserving nothing, when the running transfers would then
  // hold more than MaxHeldBytes.
  bool Reserve(TqorDocumentTransfer& pcTransfer, qint64 plBytes);
  // What the running transfers hold together.
  qint64 HeldBytes();
  // The running transfer with this handle, its clock restarted; null when
  // none runs under it (never existed, ran out or finished).
  TqorDocumentTransferPtr Find(int plHandle);
  // Ends the transfer's clock and forgets its handle; it lives on as long
  // as the caller holds it. False when it was no longer running.
  bool Finish(const TqorDocumentTransferPtr& pcTransfer);
  // Transfers whose handle is taken (running, or still in someone's hands).
  int Count();

 private:
  void Prune();  // under ccLock
  qint64 HeldBy(const TqorDocumentTransfer* pcExcept);  // under ccLock

  TqorTimeoutList& ccTimeouts;
  std::mutex ccLock;
  std::map<int, std::weak_ptr<TqorDocumentTransfer>> ccHandles;
  int clNextHandle = 1;
  int clMaxRunning = clDefaultMaxRunning;
  qint64 clMaxHeldBytes = clDefaultMaxHeldBytes;
};
