// Driving a connected user: requests of the server to the client, sent from
// the caller's thread and waited for there.
#include "qorSessionHost.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "qorCodePage.h"
#include "qorProtocolCommands.h"
#include "qorSessionHostPeer.h"
#include "qorSessionStore.h"
#include "qorSessionTransfers.h"

// Used by the periodic check. Getting no answer and getting an answer without a Boolean both count
// as not alive, and the outcome is thrown away.
bool TqorSessionHost::CheckPeer(TqorPeer& pcPeer) {
  TqorAliveOutcome lOutcome;
  const TqorCommandPtr lRequest = MakeCommand(ciCheckAlive);
  if (!Ask(pcPeer, lRequest, ccOptions.clCheckAliveTimeoutSeconds, lOutcome)) return false;
  return ReadBooleanAnswer(*lRequest).value_or(false);
}

// Unlike CheckPeer, this waits the general answer timeout and tells a missing Boolean apart from
// false.
TqorAliveOutcome TqorSessionHost::CheckAlive(const std::string& ptMail) {
  TqorAliveOutcome lOutcome("check_alive", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  const TqorCommandPtr lRequest = MakeCommand(ciCheckAlive);
  if (!Ask(*lPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, lOutcome)) return lOutcome;
  const std::optional<bool> lAlive = ReadBooleanAnswer(*lRequest);
  // A false Boolean is still ok, with cbAlive false; only a missing Boolean fails.
  lOutcome.cbOk = lAlive.has_value();
  lOutcome.cbAlive = lAlive.value_or(false);
  if (!lOutcome.cbOk) lOutcome.Fail("the answer carries no Boolean");
  return lOutcome;
}

// Terminate and OpenURL: one request, answered by one Boolean.
static void AnswerOf(const TqorBaseProtocolCommand& pcAnswer, TqorAnswerOutcome& pcOutcome) {
  const std::optional<bool> lValue = ReadBooleanAnswer(pcAnswer);
  if (!lValue) {
    pcOutcome.Fail("the answer carries no Boolean");
    return;
  }
  pcOutcome.cbOk = true;
  pcOutcome.cbAnswer = *lValue;
}

TqorAnswerOutcome TqorSessionHost::Terminate(const std::string& ptMail) {
  TqorAnswerOutcome lOutcome("terminate", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  const TqorCommandPtr lRequest = MakeCommand(ciTerminate);
  if (Ask(*lPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, lOutcome)) AnswerOf(*lRequest, lOutcome);
  return lOutcome;
}

TqorAnswerOutcome TqorSessionHost::OpenURL(const std::string& ptMail, const std::string& ptUrl) {
  TqorAnswerOutcome lOutcome("open_url", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  // The URL is converted from UTF-8 to the wire's code page before it is sent.
  const TqorCommandPtr lRequest = MakeOpenURLCommand(Utf8ToAnsi(ptUrl));
  if (Ask(*lPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, lOutcome)) AnswerOf(*lRequest, lOutcome);
  return lOutcome;
}

TqorFileNameOutcome TqorSessionHost::AskFileName(const std::string& ptMail, TqorFileRequestType peType,
                                                 const std::string& ptFilter, const std::string& ptDefaultExtension) {
  TqorFileNameOutcome lOutcome("ask_file_name", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  const TqorCommandPtr lRequest =
      MakeFileNameCommand(peType, {Utf8ToAnsi(ptFilter), Utf8ToAnsi(ptDefaultExtension)});
  // The longer file-name timeout applies here.
  if (!Ask(*lPeer, lRequest, ccOptions.clFileNameTimeoutSeconds, lOutcome)) return lOutcome;
  const std::optional<TqorFileNameAnswer> lAnswer = ReadFileNameAnswer(*lRequest);
  if (!lAnswer) {
    lOutcome.Fail("the answer carries no Boolean, or no file name with its yes");
    return lOutcome;
  }
  // An answer with cbChosen false still counts as ok. The file name is converted back to UTF-8
  // either way.
  lOutcome.cbOk = true;
  lOutcome.cbChosen = lAnswer->cbChosen;
  lOutcome.ctFileName = AnsiToUtf8(lAnswer->ctFileName);
  return lOutcome;
}

TqorPushOutcome TqorSessionHost::PushDocument(const std::string& ptMail, const QByteArray& pcBytes,
                                              const std::string& ptInfo, const TqorPushOverrides& pcOverrides) {
  TqorPushOutcome lOutcome("push", ptMail);
  const TqorPeerPtr lPeer = Begin(lOutcome, ptMail);
  if (!lPeer) return lOutcome;
  // The reader shares lOffset by reference, and PushChunks calls it once per chunk in order. mid
  // clips at the end of the document.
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
  // Both the size and the stream are checked before any chunk goes out, so an unreadable file
  // fails without a request to the client.
  const std::uintmax_t lSize = std::filesystem::file_size(ptFile, lError);
  std::ifstream lIn(ptFile, std::ios::binary);
  if (lError || !lIn) {
    lOutcome.Fail("cannot read " + ptFile.string() + (lError ? ": " + lError.message() : std::string()));
    return lOutcome;
  }
  // The size is capped at INT64_MAX to fit the signed parameter; PushChunks refuses anything above
  // clMaxDocumentSize anyway.
  return PushChunks(std::move(lOutcome), lPeer, static_cast<std::int64_t>(std::min<std::uintmax_t>(lSize, INT64_MAX)),
                    ptInfo, pcOverrides, [&](QByteArray& pcChunk, int plCount, std::string& ptError) {
                      pcChunk.resize(plCount);
                      lIn.read(pcChunk.data(), plCount);
                      // A short read means the file shrank after its size was taken, and the push
                      // stops with that reason.
                      if (lIn.gcount() == plCount) return true;
                      ptError = "cannot read " + ptFile.string() + ": it has changed while it was sent";
                      return false;
                    });
}

// Reads and sends one chunk at a time, each answered before the next is read. The first chunk
// carries handle 0, or clUnknownHandle when overridden. Each further chunk carries the handle that
// the previous answer gave.
TqorPushOutcome TqorSessionHost::PushChunks(TqorPushOutcome pcOutcome, const TqorPeerPtr& pcPeer, std::int64_t plSize,
                                            const std::string& ptInfo, const TqorPushOverrides& pcOverrides,
                                            const TqorChunkReader& pcRead) {
  pcOutcome.clSize = plSize;
  if (plSize > clMaxDocumentSize) {
    pcOutcome.Fail("the document is larger than " + std::to_string(clMaxDocumentSize) + " bytes");
    return pcOutcome;
  }
  // The announced total is the real size unless wrong_total overrides it. The chunking itself
  // always follows the real size.
  const std::int32_t lAnnounced = pcOverrides.clWrongTotal.value_or(static_cast<std::int32_t>(plSize));
  std::int32_t lHandle = pcOverrides.cbUnknownHandle ? clUnknownHandle : 0;
  const std::string lInfo = Utf8ToAnsi(ptInfo);
  std::int64_t lSent = 0;
  // A do-while, so an empty document still sends one chunk of 0 bytes. For example, 250000 bytes
  // with a chunk size of 102400 go as 102400, 102400 and 45600 bytes in three requests.
  do {
    const int lCount = static_cast<int>(std::min<std::int64_t>(plSize - lSent, clDocumentChunkSize));
    QByteArray lChunk;
    std::string lError;
    if (!pcRead(lChunk, lCount, lError)) {
      pcOutcome.Fail(lError);
      return pcOutcome;
    }
    const TqorCommandPtr lRequest = MakeDocumentChunkCommand({lAnnounced, lHandle, lChunk, lInfo});
    // Counted before asking, so a failure names the chunk that was in flight.
    ++pcOutcome.clChunks;
    if (!Ask(*pcPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, pcOutcome)) {
      pcOutcome.ctError += " (chunk " + std::to_string(pcOutcome.clChunks) + ")";
      return pcOutcome;
    }
    const std::optional<TqorDocumentChunkAnswer> lAnswer = ReadDocumentChunkAnswer(*lRequest);
    // Handle and file info are recorded even from a refusal, so the outcome shows what the client
    // last answered.
    if (lAnswer && lAnswer->clHandle) pcOutcome.clLastHandle = *lAnswer->clHandle;
    if (lAnswer && lAnswer->ctFileInfo) pcOutcome.ctInfo = AnsiToUtf8(*lAnswer->ctFileInfo);
    if (!lAnswer || !lAnswer->cbAccepted) {
      pcOutcome.Fail("the client refused chunk " + std::to_string(pcOutcome.clChunks));
      return pcOutcome;
    }
    // An accepted answer must carry a handle, even for the last chunk, or the push fails.
    if (!lAnswer->clHandle) {
      pcOutcome.Fail("the answer to chunk " + std::to_string(pcOutcome.clChunks) + " carries no handle");
      return pcOutcome;
    }
    lHandle = *lAnswer->clHandle;
    lSent += lCount;
  } while (lSent < plSize);
  pcOutcome.cbOk = true;
  return pcOutcome;
}

// Asks for the file one chunk at a time and appends each chunk to a part file. The part file is
// stored under the pull folder only once the announced total has arrived. Every failure returns
// before Store.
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
  // -1 means no total yet. The first answer fixes the total, and every later answer must repeat
  // it.
  std::int64_t lTotal = -1;
  for (int lRequestNo = 1;; ++lRequestNo) {
    const std::string lWhere = " (request " + std::to_string(lRequestNo) + ")";
    const TqorCommandPtr lRequest = MakeLoadFileCommand({lInfo, lHandle});
    if (!Ask(*lPeer, lRequest, ccOptions.clAnswerTimeoutSeconds, lOutcome)) {
      lOutcome.ctError += lWhere;
      return lOutcome;
    }
    const std::optional<TqorLoadFileAnswer> lAnswer = ReadLoadFileAnswer(*lRequest);
    if (!lAnswer || !lAnswer->cbAccepted) {
      lOutcome.Fail("the client refused the transfer" + lWhere);
      return lOutcome;
    }
    if (!lAnswer->ccChunk) {
      lOutcome.Fail("the client has no transfer for this file info" + lWhere);
      return lOutcome;
    }
    const TqorLoadFileChunk& lChunk = *lAnswer->ccChunk;
    if (lChunk.clTotal < 0 || lChunk.clTotal > clMaxDocumentSize) {
      lOutcome.Fail("announced size " + std::to_string(lChunk.clTotal) + " is out of range" + lWhere);
      return lOutcome;
    }
    if (lTotal >= 0 && lChunk.clTotal != lTotal) {
      lOutcome.Fail("announced size changed from " + std::to_string(lTotal) + " to " +
                    std::to_string(lChunk.clTotal) + lWhere);
      return lOutcome;
    }
    lTotal = lChunk.clTotal;
    const QByteArray& lBytes = lChunk.ccChunk;
    if (lBytes.size() > clDocumentChunkSize) {
      lOutcome.Fail("chunk of " + std::to_string(lBytes.size()) + " bytes is larger than " +
                    std::to_string(clDocumentChunkSize) + lWhere);
      return lOutcome;
    }
    // Refuses a chunk that would go past the total. For example, with a total of 100 and 90 bytes
    // received, a chunk of 20 fails here.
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
    // An empty file ends after the first answer: total 0, an empty chunk, and a size of 0 that
    // equals the total.
    if (lOutcome.clSize == lTotal) break;
    lHandle = lChunk.clHandle;
    if (lHandle == 0) {
      // Handle 0 would start the transfer over.
      lOutcome.Fail("the client named no handle to go on with" + lWhere);
      return lOutcome;
    }
  }
  try {
    // Stored under the caller's UTF-8 file info, not the wire form that was sent in the requests.
    lOutcome.ctFile = lPart->Store(ptInfo, std::nullopt);
  } catch (const EqorSessionStoreError& lError) {
    lOutcome.Fail(lError.what());
    return lOutcome;
  }
  lOutcome.cbOk = true;
  return lOutcome;
}
