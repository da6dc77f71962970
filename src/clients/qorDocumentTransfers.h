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
// Threads: chunks and requests are handled on the SSH receiving thread, the
// second call of a received document on the GUI thread, the sweep on the GUI
// thread. ccLock guards the handle table only; a transfer's contents are
// touched by one thread at a time: the receiving thread until the transfer
// is complete, then only read (cbComplete, set under the transfer's ccLock).

#include "qorProtocolTimeouts.h"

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
  // A document coming in: its announced size and the chunks so far, joined
  // into ccData once all bytes are there (the document is held twice only at
  // that moment).
  qint64 clTotal = -1;
  qint64 clReceived = 0;
  std::vector<QByteArray> ccChunks;
  QString ctFileInfo;
  // The complete document, or the file going out in chunks from clPosition.
  QByteArray ccData;
  qint64 clPosition = 0;
};
using TqorDocumentTransferPtr = std::shared_ptr<TqorDocumentTransfer>;

class TqorDocumentTransferList {
 public:
  explicit TqorDocumentTransferList(TqorTimeoutList& pcTimeouts) : ccTimeouts(pcTimeouts) {}

  // A new transfer under a handle no running transfer has, running for
  // plTimeoutSeconds from now.
  TqorDocumentTransferPtr Create(int plTimeoutSeconds);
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

  TqorTimeoutList& ccTimeouts;
  std::mutex ccLock;
  std::map<int, std::weak_ptr<TqorDocumentTransfer>> ccHandles;
  int clNextHandle = 1;
};
