// The document commands of the session starter: documents the server pushes
// (31) and pulls (37), uploads (31 the other way), file-name requests (35,
// 36), URLs (34) and the scanner profiles (33).
#include "qorCodePage.h"
#include "qorProtocolCommand.h"
#include "qorRDPTunnelServerClient.h"

#include <QBuffer>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 clMaxDocumentSize = std::numeric_limits<std::int32_t>::max();

template <typename T>
const T* Param(const TqorCommandPtr& pcCommand, int plIndex) {
  return pcCommand->ParamAs<T>(plIndex);
}

// The chunk to send next from a buffer: a copy of at most plLimit bytes from
// its position, which moves past them.
QByteArray NextChunk(TqorDocumentTransfer& pcTransfer, qint64 plLimit) {
  const qint64 lCount = std::min(static_cast<qint64>(pcTransfer.ccData.size()) - pcTransfer.clPosition, plLimit);
  QByteArray lChunk = lCount < pcTransfer.ccData.size() ? pcTransfer.ccData.mid(pcTransfer.clPosition, lCount)
                                                        : pcTransfer.ccData;
  pcTransfer.clPosition += lCount;
  return lChunk;
}

}  // namespace

// ---- documents from the server (31) -------------------------------------------------

void TqorRDPStarterClient::ReceiveDocument(const TqorCommandPtr& pcCommand, TqorEventState& peEventState) {
  const auto* lTotal = Param<TqorProtocolIntegerParam>(pcCommand, 0);
  const auto* lHandle = Param<TqorProtocolIntegerParam>(pcCommand, 1);
  const auto* lChunk = Param<TqorProtocolStreamParam>(pcCommand, 2);
  const auto* lInfo = Param<TqorProtocolStringParam>(pcCommand, 3);
  const int lAskedHandle = lHandle != nullptr ? lHandle->Value() : 0;
  int lAnswerHandle = lAskedHandle;
  QString lFileInfo;
  bool lAccepted = lTotal != nullptr && lHandle != nullptr && lChunk != nullptr && lInfo != nullptr &&
                   lTotal->Value() >= 0 && lTotal->Value() <= clMaxDocumentSize;

  TqorDocumentTransferPtr lTransfer;
  if (lAccepted) {
    lTransfer = lAskedHandle >= 1 ? ccTransfers.Find(lAskedHandle) : ccTransfers.Create(clTransferTimeout);
    lAccepted = lTransfer != nullptr;
  }
  bool lComplete = false;
  if (lAccepted) {
    std::lock_guard lLock(lTransfer->ccLock);
    lAnswerHandle = lTransfer->clHandle;
    if (lTransfer->clTotal < 0) lTransfer->clTotal = lTotal->Value();
    // A finished document takes no more bytes; one whose size changes on
    // the way, or that grows past its size, is dropped, so a server cannot
    // make this client buffer without bound.
    if (lTransfer->cbComplete || lTransfer->clTotal != lTotal->Value() ||
        lTransfer->clReceived + lChunk->Value().size() > lTransfer->clTotal) {
      lAccepted = false;
    } else {
      lTransfer->ctFileInfo = AnsiToText(lInfo->Value());
      lFileInfo = lTransfer->ctFileInfo;
      if (!lChunk->Value().isEmpty()) lTransfer->ccChunks.push_back(lChunk->Value());
      lTransfer->clReceived += lChunk->Value().size();
      if (lTransfer->clReceived == lTransfer->clTotal) {
        lTransfer->ccData.reserve(lTransfer->clTotal);
        for (QByteArray& lPart : lTransfer->ccChunks) {
          lTransfer->ccData.append(lPart);
          lPart = QByteArray();
        }
        lTransfer->ccChunks.clear();
        lTransfer->clPosition = 0;
        lTransfer->cbComplete = true;
        lComplete = true;
      }
    }
    if (!lAccepted) {
      lAnswerHandle = lAskedHandle;
      ccTransfers.Finish(lTransfer);
      if (Debug()) LogDebug("Dokument abgelehnt: Größe passt nicht zur Ankündigung");
    }
  }

  if (lComplete) {
    // Complete: the buffer is only read from here on, by this call or by
    // the second call on the GUI thread.
    if (OnFileReceived) OnFileReceived(*this, lFileInfo, lTransfer->ccData, peEventState);
    if (peEventState == iesThreaded) ccTransfers.Finish(lTransfer);
  }

  pcCommand->ClearParams();
  pcCommand->Add<TqorProtocolBooleanParam>(lAccepted);
  pcCommand->Add<TqorProtocolIntegerParam>(lAnswerHandle);
  pcCommand->Add<TqorProtocolStringParam>(lAccepted ? TextToAnsi(lFileInfo) : std::string());
  SendAnswer(pcCommand);
}

void TqorRDPStarterClient::DeliverDocument(const TqorCommandPtr& pcCommand) {
  const auto* lHandle = Param<TqorProtocolIntegerParam>(pcCommand, 1);
  const auto* lInfo = Param<TqorProtocolStringParam>(pcCommand, 2);
  if (lHandle == nullptr || lInfo == nullptr) return;
  TqorDocumentTransferPtr lTransfer = ccTransfers.Find(lHandle->Value());
  // Ran out between the two calls: nothing to deliver.
  if (!lTransfer || !lTransfer->cbComplete || !ccTransfers.Finish(lTransfer)) return;
  TqorEventState lState = iesSynced;
  if (OnFileReceived) OnFileReceived(*this, AnsiToText(lInfo->Value()), lTransfer->ccData, lState);
}

// ---- files the server pulls (37) ----------------------------------------------------

void TqorRDPStarterClient::SupplyFile(const TqorCommandPtr& pcCommand, TqorEventState& peEventState) {
  const auto* lInfo = Param<TqorProtocolStringParam>(pcCommand, 0);
  const auto* lHandle = Param<TqorProtocolIntegerParam>(pcCommand, 1);
  TqorDocumentTransferPtr lTransfer;
  if (lInfo != nullptr && lHandle != nullptr) {
    if (lHandle->Value() != 0) {
      lTransfer = ccTransfers.Find(lHandle->Value());
    } else {
      lTransfer = ccTransfers.Create(clTransferTimeout);
      std::lock_guard lLock(lTransfer->ccLock);
      if (OnFileLoad) OnFileLoad(*this, AnsiToText(lInfo->Value()), lTransfer->ccData, peEventState);
      lTransfer->clPosition = 0;
      if (lTransfer->ccData.size() > clMaxDocumentSize) {
        // Sizes travel as 32-bit integers: such a file cannot be offered.
        if (Debug()) LogDebug("Datei zu groß für die Übertragung (2 GiB oder mehr)");
        ccTransfers.Finish(lTransfer);
        lTransfer.reset();
      }
    }
  }

  pcCommand->ClearParams();
  pcCommand->Add<TqorProtocolBooleanParam>(true);
  if (lTransfer) {
    std::lock_guard lLock(lTransfer->ccLock);
    pcCommand->Add<TqorProtocolIntegerParam>(lTransfer->clHandle);
    pcCommand->Add<TqorProtocolIntegerParam>(static_cast<int>(lTransfer->ccData.size()));
    pcCommand->Add<TqorProtocolStreamParam>(NextChunk(*lTransfer, clChunkSize));
    if (lTransfer->clPosition >= lTransfer->ccData.size()) ccTransfers.Finish(lTransfer);
  }
  SendAnswer(pcCommand);
}

// ---- requests answered on the GUI thread (34, 35, 36) -------------------------------

void TqorRDPStarterClient::AnswerOpenURL(const TqorCommandPtr& pcCommand) {
  const auto* lUrlParam = Param<TqorProtocolStringParam>(pcCommand, 0);
  const QString lURL = lUrlParam != nullptr ? AnsiToText(lUrlParam->Value()) : QString();
  pcCommand->ClearParams();
  pcCommand->Add<TqorProtocolBooleanParam>(true);
  SendAnswer(pcCommand);
  if (OnOpenURL && lUrlParam != nullptr) OnOpenURL(*this, lURL);
}

void TqorRDPStarterClient::AnswerFileName(const TqorCommandPtr& pcCommand, TqorFileRequestType peType) {
  const auto* lFilter = Param<TqorProtocolStringParam>(pcCommand, 0);
  const auto* lDefault = Param<TqorProtocolStringParam>(pcCommand, 1);
  QString lFileName;
  bool lCancel = false;
  if (OnRequestFileName) {
    OnRequestFileName(*this, peType, lFilter != nullptr ? AnsiToText(lFilter->Value()) : QString(),
                      lDefault != nullptr ? AnsiToText(lDefault->Value()) : QString(), lFileName, lCancel);
  }
  pcCommand->ClearParams();
  pcCommand->Add<TqorProtocolBooleanParam>(!lCancel);
  if (!lCancel) pcCommand->Add<TqorProtocolStringParam>(TextToAnsi(lFileName));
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
    const qint64 lCount = std::min(lSize - lSent, static_cast<qint64>(clChunkSize));
    const QByteArray lChunk = pcStream.read(lCount);
    if (lChunk.size() != lCount) return false;  // the document changed or cannot be read
    lSent += lCount;
    auto lCommand = std::make_shared<TqorProtocolCommand>(31);
    lCommand->Add<TqorProtocolIntegerParam>(static_cast<int>(lSize));
    lCommand->Add<TqorProtocolIntegerParam>(lHandle);
    lCommand->Add<TqorProtocolStreamParam>(lChunk);
    lCommand->Add<TqorProtocolStringParam>(lFileInfo);
    lCommand->SetTimeout(clRequestTimeout);
    if (!Send(lCommand)) return false;
    const auto* lAccepted = Param<TqorProtocolBooleanParam>(lCommand, 0);
    if (lAccepted == nullptr || !lAccepted->Value()) return false;
    const auto* lNext = Param<TqorProtocolIntegerParam>(lCommand, 1);
    // More chunks need the handle to go on with.
    if (lNext == nullptr && lSent < lSize) return false;
    if (lNext != nullptr) lHandle = lNext->Value();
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
  auto lCommand = std::make_shared<TqorProtocolCommand>(33);
  lCommand->SetTimeout(clRequestTimeout);
  if (!Send(lCommand)) return false;
  const auto* lSuccess = Param<TqorProtocolBooleanParam>(lCommand, 0);
  if (lSuccess == nullptr || !lSuccess->Value()) return false;
  QStringList lList;
  for (int lIndex = 1; lIndex < lCommand->ParamCount(); ++lIndex) {
    if (const auto* lName = Param<TqorProtocolStringParam>(lCommand, lIndex)) lList << AnsiToText(lName->Value());
  }
  if (!lList.isEmpty() && OnScannerProfilesReceived) OnScannerProfilesReceived(*this, lList);
  return true;
}
