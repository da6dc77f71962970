// Driving a connected user: requests of the server to the client, sent from
// the caller's thread and waited for there.
#include "qorSessionHost.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "qorCodePage.h"
#include "qorProtocolCommand.h"
#include "qorSessionHostPeer.h"
#include "qorSessionStore.h"
#include "qorSessionTransfers.h"

namespace {

enum TqorServerRequest : std::uint8_t {
  srAlive = 30,
  srPush = 31,
  srTerminate = 32,
  srOpenUrl = 34,
  srAskLoadName = 35,
  srAskSaveName = 36,
  srPull = 37,
};

TqorCommandPtr NewRequest(std::uint8_t poCommand) { return std::make_shared<TqorProtocolCommand>(poCommand); }

// The Boolean an answer starts with; null for an answer without one.
const TqorProtocolBooleanParam* FirstBoolean(const TqorBaseProtocolCommand& pcAnswer) {
  return pcAnswer.ParamAs<TqorProtocolBooleanParam>(0);
}

}  // namespace

bool TqorSessionHost::CheckPeer(TqorPeer& pcPeer) {
  TqorAliveOutcome lOutcome;
  const TqorCommandPtr lRequest = NewRequest(srAlive);
  if (!Ask(pcPeer, lRequest, ccOptions.clCheckAliveTimeoutSeconds, lOutcome)) return false;
  const auto* lAlive = FirstBoolean(*lRequest);
  return lAlive != nullptr && lAlive->Value();
}

TqorAliveOutcome TqorSessionHost::CheckAlive(const std::string& ptMail) {
  TqorAliveOutcome lOutcome("check_alive", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  const TqorCommandPtr lRequest = NewRequest(srAlive);
  if (!Ask(*lPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, lOutcome)) return lOutcome;
  const auto* lAlive = FirstBoolean(*lRequest);
  lOutcome.cbOk = lAlive != nullptr;
  lOutcome.cbAlive = lAlive != nullptr && lAlive->Value();
  if (!lOutcome.cbOk) lOutcome.Fail("the answer carries no Boolean");
  return lOutcome;
}

// Terminate and OpenURL: one request, answered by one Boolean.
static void AnswerOf(const TqorBaseProtocolCommand& pcAnswer, TqorAnswerOutcome& pcOutcome) {
  const auto* lValue = FirstBoolean(pcAnswer);
  if (lValue == nullptr) {
    pcOutcome.Fail("the answer carries no Boolean");
    return;
  }
  pcOutcome.cbOk = true;
  pcOutcome.cbAnswer = lValue->Value();
}

TqorAnswerOutcome TqorSessionHost::Terminate(const std::string& ptMail) {
  TqorAnswerOutcome lOutcome("terminate", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  const TqorCommandPtr lRequest = NewRequest(srTerminate);
  if (Ask(*lPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, lOutcome)) AnswerOf(*lRequest, lOutcome);
  return lOutcome;
}

TqorAnswerOutcome TqorSessionHost::OpenURL(const std::string& ptMail, const std::string& ptUrl) {
  TqorAnswerOutcome lOutcome("open_url", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  const TqorCommandPtr lRequest = NewRequest(srOpenUrl);
  lRequest->Add<TqorProtocolStringParam>(Utf8ToAnsi(ptUrl));
  if (Ask(*lPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, lOutcome)) AnswerOf(*lRequest, lOutcome);
  return lOutcome;
}

TqorFileNameOutcome TqorSessionHost::AskFileName(const std::string& ptMail, TqorFileNameKind peKind,
                                                 const std::string& ptFilter, const std::string& ptDefaultExtension) {
  TqorFileNameOutcome lOutcome("ask_file_name", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  const TqorCommandPtr lRequest = NewRequest(peKind == fnLoad ? srAskLoadName : srAskSaveName);
  lRequest->Add<TqorProtocolStringParam>(Utf8ToAnsi(ptFilter));
  lRequest->Add<TqorProtocolStringParam>(Utf8ToAnsi(ptDefaultExtension));
  if (!Ask(*lPeer, lRequest, ccOptions.clFileNameTimeoutSeconds, lOutcome)) return lOutcome;
  const auto* lChosen = FirstBoolean(*lRequest);
  if (lChosen == nullptr) {
    lOutcome.Fail("the answer carries no Boolean");
    return lOutcome;
  }
  lOutcome.cbOk = true;
  if (lChosen->Value()) {
    const auto* lName = lRequest->ParamAs<TqorProtocolStringParam>(1);
    if (lName == nullptr) {
      lOutcome.Fail("the answer carries no file name");
      return lOutcome;
    }
    lOutcome.cbChosen = true;
    lOutcome.ctFileName = AnsiToUtf8(lName->Value());
  }
  return lOutcome;
}

TqorPushOutcome TqorSessionHost::PushDocument(const std::string& ptMail, const QByteArray& pcBytes,
                                              const std::string& ptInfo, const TqorPushOverrides& pcOverrides) {
  TqorPushOutcome lOutcome("push", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  qsizetype lOffset = 0;
  return PushChunks(std::move(lOutcome), lPeer, pcBytes.size(), ptInfo, pcOverrides,
                    [&](QByteArray& pcChunk, int plCount, std::string&) {
                      pcChunk = pcBytes.mid(lOffset, plCount);
                      lOffset += plCount;
                      return true;
                    });
}

TqorPushOutcome TqorSessionHost::PushFile(const std::string& ptMail, const std::filesystem::path& ptFile,
                                          const std::string& ptInfo, const TqorPushOverrides& pcOverrides) {
  TqorPushOutcome lOutcome("push", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  std::error_code lError;
  const std::uintmax_t lSize = std::filesystem::file_size(ptFile, lError);
  std::ifstream lIn(ptFile, std::ios::binary);
  if (lError || !lIn) {
    lOutcome.Fail("cannot read " + ptFile.string() + (lError ? ": " + lError.message() : std::string()));
    return lOutcome;
  }
  return PushChunks(std::move(lOutcome), lPeer, static_cast<std::int64_t>(std::min<std::uintmax_t>(lSize, INT64_MAX)),
                    ptInfo, pcOverrides, [&](QByteArray& pcChunk, int plCount, std::string& ptError) {
                      pcChunk.resize(plCount);
                      lIn.read(pcChunk.data(), plCount);
                      if (lIn.gcount() == plCount) return true;
                      ptError = "cannot read " + ptFile.string() + ": it has changed while it was sent";
                      return false;
                    });
}

TqorPushOutcome TqorSessionHost::PushChunks(TqorPushOutcome pcOutcome, const TqorPeerPtr& pcPeer, std::int64_t plSize,
                                            const std::string& ptInfo, const TqorPushOverrides& pcOverrides,
                                            const TqorChunkReader& pcRead) {
  pcOutcome.clSize = plSize;
  if (plSize > clMaxTransferBytes) {
    pcOutcome.Fail("the document is larger than " + std::to_string(clMaxTransferBytes) + " bytes");
    return pcOutcome;
  }
  const std::int32_t lAnnounced = pcOverrides.clWrongTotal.value_or(static_cast<std::int32_t>(plSize));
  std::int32_t lHandle = pcOverrides.cbUnknownHandle ? clUnknownHandle : 0;
  const std::string lInfo = Utf8ToAnsi(ptInfo);
  std::int64_t lSent = 0;
  do {
    const int lCount = static_cast<int>(std::min<std::int64_t>(plSize - lSent, clTransferChunkBytes));
    QByteArray lChunk;
    std::string lError;
    if (!pcRead(lChunk, lCount, lError)) {
      pcOutcome.Fail(lError);
      return pcOutcome;
    }
    const TqorCommandPtr lRequest = NewRequest(srPush);
    lRequest->Add<TqorProtocolIntegerParam>(lAnnounced);
    lRequest->Add<TqorProtocolIntegerParam>(lHandle);
    lRequest->Add<TqorProtocolStreamParam>(lChunk);
    lRequest->Add<TqorProtocolStringParam>(lInfo);
    ++pcOutcome.clChunks;
    if (!Ask(*pcPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, pcOutcome)) {
      pcOutcome.ctError += " (chunk " + std::to_string(pcOutcome.clChunks) + ")";
      return pcOutcome;
    }
    const auto* lAccepted = FirstBoolean(*lRequest);
    const auto* lNextHandle = lRequest->ParamAs<TqorProtocolIntegerParam>(1);
    const auto* lEcho = lRequest->ParamAs<TqorProtocolStringParam>(2);
    if (lNextHandle != nullptr) pcOutcome.clLastHandle = lNextHandle->Value();
    if (lEcho != nullptr) pcOutcome.ctInfo = AnsiToUtf8(lEcho->Value());
    if (lAccepted == nullptr || !lAccepted->Value()) {
      pcOutcome.Fail("the client refused chunk " + std::to_string(pcOutcome.clChunks));
      return pcOutcome;
    }
    if (lNextHandle == nullptr) {
      pcOutcome.Fail("the answer to chunk " + std::to_string(pcOutcome.clChunks) + " carries no handle");
      return pcOutcome;
    }
    lHandle = lNextHandle->Value();
    lSent += lCount;
  } while (lSent < plSize);
  pcOutcome.cbOk = true;
  return pcOutcome;
}

TqorPullOutcome TqorSessionHost::Pull(const std::string& ptMail, const std::string& ptInfo) {
  TqorPullOutcome lOutcome("pull", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  std::unique_ptr<TqorPartFile> lPart;
  try {
    lPart = std::make_unique<TqorPartFile>(PullFolder());
  } catch (const EqorSessionStoreError& lError) {
    lOutcome.Fail(lError.what());
    return lOutcome;
  }

  const std::string lInfo = Utf8ToAnsi(ptInfo);
  std::int32_t lHandle = 0;
  std::int64_t lTotal = -1;
  for (int lRequestNo = 1;; ++lRequestNo) {
    const std::string lWhere = " (request " + std::to_string(lRequestNo) + ")";
    const TqorCommandPtr lRequest = NewRequest(srPull);
    lRequest->Add<TqorProtocolStringParam>(lInfo);
    lRequest->Add<TqorProtocolIntegerParam>(lHandle);
    if (!Ask(*lPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, lOutcome)) {
      lOutcome.ctError += lWhere;
      return lOutcome;
    }
    const auto* lAccepted = FirstBoolean(*lRequest);
    const auto* lNextHandle = lRequest->ParamAs<TqorProtocolIntegerParam>(1);
    const auto* lAnnounced = lRequest->ParamAs<TqorProtocolIntegerParam>(2);
    const auto* lChunk = lRequest->ParamAs<TqorProtocolStreamParam>(3);
    if (lAccepted == nullptr || !lAccepted->Value()) {
      lOutcome.Fail("the client refused the transfer" + lWhere);
      return lOutcome;
    }
    if (lNextHandle == nullptr || lAnnounced == nullptr || lChunk == nullptr) {
      lOutcome.Fail("the client has no transfer for this file info" + lWhere);
      return lOutcome;
    }
    if (lAnnounced->Value() < 0 || lAnnounced->Value() > clMaxTransferBytes) {
      lOutcome.Fail("announced size " + std::to_string(lAnnounced->Value()) + " is out of range" + lWhere);
      return lOutcome;
    }
    if (lTotal >= 0 && lAnnounced->Value() != lTotal) {
      lOutcome.Fail("announced size changed from " + std::to_string(lTotal) + " to " +
                    std::to_string(lAnnounced->Value()) + lWhere);
      return lOutcome;
    }
    lTotal = lAnnounced->Value();
    const QByteArray& lBytes = lChunk->Value();
    if (lBytes.size() > clTransferChunkBytes) {
      lOutcome.Fail("chunk of " + std::to_string(lBytes.size()) + " bytes is larger than " +
                    std::to_string(clTransferChunkBytes) + lWhere);
      return lOutcome;
    }
    if (lOutcome.clSize + lBytes.size() > lTotal) {
      lOutcome.Fail("chunk goes past the announced size" + lWhere);
      return lOutcome;
    }
    // Every request must bring the transfer forward, or it would never end.
    if (lBytes.isEmpty() && lOutcome.clSize < lTotal) {
      lOutcome.Fail("empty chunk before the end" + lWhere);
      return lOutcome;
    }
    try {
      lPart->Append(lBytes.constData(), static_cast<std::size_t>(lBytes.size()));
    } catch (const EqorSessionStoreError& lError) {
      lOutcome.Fail(lError.what());
      return lOutcome;
    }
    lOutcome.clSize += lBytes.size();
    if (lOutcome.clSize == lTotal) break;
    lHandle = lNextHandle->Value();
    if (lHandle == 0) {
      // Handle 0 would start the transfer over.
      lOutcome.Fail("the client named no handle to go on with" + lWhere);
      return lOutcome;
    }
  }
  try {
    lOutcome.ctFile = lPart->Store(ptInfo, std::nullopt);
  } catch (const EqorSessionStoreError& lError) {
    lOutcome.Fail(lError.what());
    return lOutcome;
  }
  lOutcome.cbOk = true;
  return lOutcome;
}
