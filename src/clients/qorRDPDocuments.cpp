// The document commands of the session starter: documents the server pushes
// (31) and pulls (37), uploads (31 the other way), file-name requests (35,
// 36), URLs (34) and the scanner profiles (33).
#include "qorCodePage.h"
#include "qorProtocolCommands.h"
#include "qorRDPTunnelServerClient.h"

#include <QBuffer>

#include <algorithm>

namespace {

// The chunk to send next from a buffer: a copy of at most plLimit bytes from
// its position, which moves past them.
QByteArray NextChunk(TqorDocumentTransfer& pcTransfer, qint64 plLimit) {
  const qint64 lCount = std::min(pcTransfer.ccStream.size() - pcTransfer.clPosition, plLimit);
  QByteArray lChunk;
  if (lCount > 0 && pcTransfer.ccStream.seek(pcTransfer.clPosition)) lChunk = pcTransfer.ccStream.read(lCount);
  // On: a stream that cannot be read any more ends the transfer all the same.
  pcTransfer.clPosition += std::max<qint64>(lCount, 0);
  return lChunk;
}

}  // namespace

// ---- transfers within their caps ------------------------------------------------------

TqorDocumentTransferPtr TqorRDPStarterClient::CreateTransfer(qint64 plBytes) {
  TqorDocumentTransferPtr lTransfer = ccTransfers.Create(clTransferTimeout);
  if (!lTransfer) {
    LogDebug(TextToAnsi(QStringLiteral("Übertragung abgelehnt: %1 Übertragungen laufen schon")
                            .arg(ccTransfers.MaxRunning())));
    return nullptr;
  }
  if (!ReserveTransfer(*lTransfer, plBytes)) {
    ccTransfers.Finish(lTransfer);
    return nullptr;
  }
  return lTransfer;
}

bool TqorRDPStarterClient::ReserveTransfer(TqorDocumentTransfer& pcTransfer, qint64 plBytes) {
  if (ccTransfers.Reserve(pcTransfer, plBytes)) return true;
  LogDebug(TextToAnsi(QStringLiteral("Übertragung abgelehnt: %1 Bytes passen nicht mehr in den Speicher für "
                                     "Übertragungen (%2 von %3 Bytes belegt)")
                          .arg(plBytes)
                          .arg(ccTransfers.HeldBytes())
                          .arg(ccTransfers.MaxHeldBytes())));
  return false;
}

// ---- documents from the server (31) -------------------------------------------------

void TqorRDPStarterClient::ReceiveDocument(const TqorCommandPtr& pcCommand, TqorEventState& peEventState) {
  const std::optional<TqorDocumentChunk> lChunk = ReadDocumentChunk(*pcCommand);
  // A refusal names the handle as received, also in a chunk that is
  // malformed otherwise.
  const auto* lHandle = pcCommand->ParamAs<TqorProtocolIntegerParam>(1);
  const int lAskedHandle = lHandle != nullptr ? lHandle->Value() : 0;
  int lAnswerHandle = lAskedHandle;
  QString lFileInfo;
  bool lAccepted = lChunk && lChunk->clTotal >= 0 && lChunk->clTotal <= clMaxDocumentSize;

  TqorDocumentTransferPtr lTransfer;
  if (lAccepted) {
    // A new document reserves its announced size: one that fits is never
    // cut off half-way for want of memory.
    lTransfer = lAskedHandle >= 1 ? ccTransfers.Find(lAskedHandle) : CreateTransfer(lChunk->clTotal);
    lAccepted = lTransfer != nullptr;
  }
  bool lComplete = false;
  if (lAccepted) {
    std::lock_guard lLock(lTransfer->ccLock);
    lAnswerHandle = lTransfer->clHandle;
    if (lTransfer->clTotal < 0) lTransfer->clTotal = lChunk->clTotal;
    // A finished document takes no more bytes; one whose size changes on
    // the way, or that grows past its size, is dropped, so a server cannot
    // make this client buffer without bound.
    if (lTransfer->cbComplete || lTransfer->clTotal != lChunk->clTotal ||
        lTransfer->clReceived + lChunk->ccChunk.size() > lTransfer->clTotal) {
      lAccepted = false;
      if (Debug()) LogDebug("Dokument abgelehnt: Größe passt nicht zur Ankündigung");
    } else {
      lTransfer->ctFileInfo = AnsiToText(lChunk->ctFileInfo);
      lFileInfo = lTransfer->ctFileInfo;
      TqorSpoolDevice& lStream = lTransfer->ccStream;
      if (!lChunk->ccChunk.isEmpty() && lStream.write(lChunk->ccChunk) != lChunk->ccChunk.size()) {
        // No room for it (the temporary folder is full or gone): refused,
        // and the transfer with its temporary file is dropped.
        lAccepted = false;
        LogDebug(TextToAnsi(QStringLiteral("Dokument abgelehnt: kann nicht zwischengespeichert werden (%1)")
                                .arg(lStream.errorString())));
      } else {
        lTransfer->clReceived += lChunk->ccChunk.size();
        if (lTransfer->clReceived == lTransfer->clTotal) {
          lStream.seek(0);
          lTransfer->clPosition = 0;
          lTransfer->cbComplete = true;
          lComplete = true;
        }
      }
    }
    if (!lAccepted) {
      lAnswerHandle = lAskedHandle;
      ccTransfers.Finish(lTransfer);
    }
  }

  if (lComplete) {
    // Complete: the buffer is only read from here on, by this call or by
    // the second call on the GUI thread.
    if (OnFileReceived) OnFileReceived(*this, lFileInfo, lTransfer->ccStream, peEventState);
    if (peEventState == iesThreaded) ccTransfers.Finish(lTransfer);
  }

  SetDocumentChunkAnswer(*pcCommand, lAccepted, lAnswerHandle, lAccepted ? TextToAnsi(lFileInfo) : std::string());
  SendAnswer(pcCommand);
}

void TqorRDPStarterClient::DeliverDocument(const TqorCommandPtr& pcCommand) {
  // The command holds the answer of the first call.
  const std::optional<TqorDocumentChunkAnswer> lAnswer = ReadDocumentChunkAnswer(*pcCommand);
  if (!lAnswer || !lAnswer->clHandle || !lAnswer->ctFileInfo) return;
  TqorDocumentTransferPtr lTransfer = ccTransfers.Find(*lAnswer->clHandle);
  // Ran out between the two calls: nothing to deliver.
  if (!lTransfer || !lTransfer->cbComplete || !ccTransfers.Finish(lTransfer)) return;
  TqorEventState lState = iesSynced;
  lTransfer->ccStream.seek(0);  // the first call may have read it
  if (OnFileReceived) OnFileReceived(*this, AnsiToText(*lAnswer->ctFileInfo), lTransfer->ccStream, lState);
}

// ---- files the server pulls (37) ----------------------------------------------------

void TqorRDPStarterClient::SupplyFile(const TqorCommandPtr& pcCommand, TqorEventState& peEventState) {
  const std::optional<TqorLoadFileRequest> lRequest = ReadLoadFileRequest(*pcCommand);
  TqorDocumentTransferPtr lTransfer;
  if (lRequest) {
    if (lRequest->clHandle != 0) {
      lTransfer = ccTransfers.Find(lRequest->clHandle);
    } else {
      // The file's size is known once it is loaded: the count is checked
      // before, the bytes after.
      lTransfer = CreateTransfer(0);
      bool lRefused = false;
      if (lTransfer) {
        std::lock_guard lLock(lTransfer->ccLock);
        if (OnFileLoad) OnFileLoad(*this, AnsiToText(lRequest->ctFileInfo), lTransfer->ccStream, peEventState);
        lTransfer->clPosition = 0;
        if (lTransfer->ccStream.size() > clMaxDocumentSize) {
          // Sizes travel as 32-bit integers: such a file cannot be offered.
          if (Debug()) LogDebug("Datei zu groß für die Übertragung (2 GiB oder mehr)");
          lRefused = true;
        } else {
          lRefused = !ReserveTransfer(*lTransfer, lTransfer->ccStream.size());
        }
        if (lRefused) lTransfer->ccStream.Clear();
      }
      // Outside the transfer's lock: the reset may free the transfer.
      if (lRefused) {
        ccTransfers.Finish(lTransfer);
        lTransfer.reset();
      }
    }
  }

  std::optional<TqorLoadFileChunk> lNext;
  if (lTransfer) {
    std::lock_guard lLock(lTransfer->ccLock);
    const int lTotal = static_cast<int>(lTransfer->ccStream.size());
    lNext = TqorLoadFileChunk{lTransfer->clHandle, lTotal, NextChunk(*lTransfer, clDocumentChunkSize)};
    if (lTransfer->clPosition >= lTransfer->ccStream.size()) ccTransfers.Finish(lTransfer);
  }
  SetLoadFileAnswer(*pcCommand, lNext);
  SendAnswer(pcCommand);
}

// ---- requests answered on the GUI thread (34, 35, 36) -------------------------------

void TqorRDPStarterClient::AnswerOpenURL(const TqorCommandPtr& pcCommand) {
  const std::optional<std::string> lURL = ReadOpenURLRequest(*pcCommand);
  SetBooleanAnswer(*pcCommand, true);
  SendAnswer(pcCommand);
  if (OnOpenURL && lURL) OnOpenURL(*this, AnsiToText(*lURL));
}

void TqorRDPStarterClient::AnswerFileName(const TqorCommandPtr& pcCommand, TqorFileRequestType peType) {
  // A request without its texts still asks the user, with none.
  const TqorFileNameRequest lRequest = ReadFileNameRequest(*pcCommand).value_or(TqorFileNameRequest{});
  QString lFileName;
  bool lCancel = false;
  if (OnRequestFileName) {
    OnRequestFileName(*this, peType, AnsiToText(lRequest.ctFilter), AnsiToText(lRequest.ctDefaultExtension), lFileName,
                      lCancel);
  }
  SetFileNameAnswer(*pcCommand, lCancel ? std::nullopt : std::optional<std::string>(TextToAnsi(lFileName)));
  SendAnswer(pcCommand);
}

// ---- requests of the client (31, 33) ------------------------------------------------

bool TqorRDPStarterClient::SendDocument(const QString& ptFileInfo, QIODevice& pcStream) {
  if (!Active()) return false;
  const qint64 lSize = pcStream.size();
  if (lSize > clMaxDocumentSize || !pcStream.seek(0)) return false;
  const std::string lFileInfo = TextToAnsi(ptFileInfo);
  qint64 lSent = 0;
  int lHandle = 0;
  while (lSent < lSize) {
    const qint64 lCount = std::min(lSize - lSent, static_cast<qint64>(clDocumentChunkSize));
    const QByteArray lChunk = pcStream.read(lCount);
    if (lChunk.size() != lCount) return false;  // the document changed or cannot be read
    lSent += lCount;
    TqorCommandPtr lCommand = MakeDocumentChunkCommand({static_cast<int>(lSize), lHandle, lChunk, lFileInfo});
    lCommand->SetTimeout(clRequestTimeout);
    if (!Send(lCommand)) return false;
    const std::optional<TqorDocumentChunkAnswer> lAnswer = ReadDocumentChunkAnswer(*lCommand);
    if (!lAnswer || !lAnswer->cbAccepted) return false;
    // More chunks need the handle to go on with.
    if (!lAnswer->clHandle && lSent < lSize) return false;
    if (lAnswer->clHandle) lHandle = *lAnswer->clHandle;
  }
  return true;
}

bool TqorRDPStarterClient::SendDocument(const QString& ptFileInfo, const QByteArray& pcData) {
  QBuffer lBuffer;
  lBuffer.setData(pcData);
  if (!lBuffer.open(QIODevice::ReadOnly)) return false;
  return SendDocument(ptFileInfo, lBuffer);
}

bool TqorRDPStarterClient::ReadScannerProfiles() {
  TqorCommandPtr lCommand = MakeCommand(ciScannerProfiles);
  lCommand->SetTimeout(clRequestTimeout);
  if (!Send(lCommand)) return false;
  const std::optional<std::vector<std::string>> lProfiles = ReadScannerProfilesAnswer(*lCommand);
  if (!lProfiles) return false;
  QStringList lList;
  for (const std::string& lName : *lProfiles) lList << AnsiToText(lName);
  if (!lList.isEmpty() && OnScannerProfilesReceived) OnScannerProfilesReceived(*this, lList);
  return true;
}
