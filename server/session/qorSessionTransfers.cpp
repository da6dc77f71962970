/*
 * Checks each uploaded chunk against the limits, keeps running uploads in a handle-keyed map under
 * one mutex, and appends accepted bytes to each upload's part file. Take creates an upload on
 * handle 0, continues it on a known handle, and stores it as soon as its size reaches the
 * announced total. Removing a map entry destroys its part file and with it the unfinished bytes,
 * which is how every refusal, DropIdle and Clear discard data.
 */
#include "qorSessionTransfers.h"

#include "qorSessionStore.h"

#include <limits>

TqorUploadAssembler::TqorUploadAssembler(std::filesystem::path ptFolder, TqorTransferLimits pcLimits)
    : ctFolder(std::move(ptFolder)), ccLimits(pcLimits) {}

TqorUploadAssembler::~TqorUploadAssembler() = default;

TqorUploadStep TqorUploadAssembler::Refuse(std::int32_t plHandle, std::string ptInfo, std::string ptReason) {
  TqorUploadStep lStep;
  lStep.ccDropped = TqorDroppedUpload{plHandle, std::move(ptInfo), std::move(ptReason)};
  return lStep;
}

std::int32_t TqorUploadAssembler::NewHandle() {
  // Positive and not in use; the count of running uploads is small, so a
  // free one is found after a few steps even after a wrap-around.
  do {
    // Wrapping to 1 skips 0, which Take reads as a request to start an upload, and skips all
    // negative values.
    clLastHandle = clLastHandle == std::numeric_limits<std::int32_t>::max() ? 1 : clLastHandle + 1;
  } while (ccUploads.contains(clLastHandle));
  return clLastHandle;
}

TqorUploadStep TqorUploadAssembler::Take(std::int32_t plTotal, std::int32_t plHandle, const QByteArray& pcChunk,
                                         const std::string& ptInfoUtf8) {
  const auto lNow = std::chrono::steady_clock::now();
  std::lock_guard lLock(ccLock);

  auto lFound = ccUploads.end();
  if (plHandle != 0) {
    lFound = ccUploads.find(plHandle);
    if (lFound == ccUploads.end()) {
      // An unknown handle is refused with handle 0, since there is no upload to end; a chunk also
      // gets this after its upload was stored or dropped.
      return Refuse(0, ptInfoUtf8, "unknown transfer handle " + std::to_string(plHandle));
    }
  }
  // A refused chunk ends the upload it belongs to: the client cannot resume it.
  auto lDrop = [&](std::string ptReason) {
    if (lFound == ccUploads.end()) return Refuse(0, ptInfoUtf8, std::move(ptReason));
    TqorUploadStep lStep = Refuse(plHandle, lFound->second.ctInfo, std::move(ptReason));
    ccUploads.erase(lFound);
    return lStep;
  };

  // An upload past the idle time is dropped at its next chunk even if DropIdle has not yet run.
  if (lFound != ccUploads.end() && lNow - lFound->second.cdtLastChunk > ccLimits.cdtIdle) {
    return lDrop("idle for too long");
  }
  if (plTotal < 0 || plTotal > ccLimits.clMaxBytes) {
    return lDrop("announced size " + std::to_string(plTotal) + " is out of range");
  }
  if (pcChunk.size() > ccLimits.clChunkBytes) {
    return lDrop("chunk of " + std::to_string(pcChunk.size()) + " bytes is larger than " +
                 std::to_string(ccLimits.clChunkBytes));
  }
  if (lFound == ccUploads.end()) {
    if (static_cast<int>(ccUploads.size()) >= ccLimits.clMaxRunning) return lDrop("too many uploads at once");
    if (pcChunk.size() > plTotal) return lDrop("chunk goes past the announced size");
    TqorUpload lUpload;
    lUpload.ctInfo = ptInfoUtf8;
    lUpload.clTotal = plTotal;
    try {
      lUpload.ccPart = std::make_unique<TqorPartFile>(ctFolder);
    } catch (const EqorSessionStoreError& lError) {
      return lDrop(lError.what());
    }
    plHandle = NewHandle();
    lFound = ccUploads.emplace(plHandle, std::move(lUpload)).first;
  } else {
    if (plTotal != lFound->second.clTotal) {
      return lDrop("announced size changed from " + std::to_string(lFound->second.clTotal) + " to " +
                   std::to_string(plTotal));
    }
    // With a total of 10 and chunks of 6 and 4 bytes, the first chunk gets a fresh handle and 6
    // bytes are kept; the second fits exactly (6 + 4 = 10) and is stored; one more byte on that
    // handle would go past the total.
    if (lFound->second.ccPart->Size() + pcChunk.size() > lFound->second.clTotal) {
      return lDrop("chunk goes past the announced size");
    }
  }

  TqorUpload& lUpload = lFound->second;
  lUpload.cdtLastChunk = lNow;
  TqorUploadStep lStep;
  try {
    lUpload.ccPart->Append(pcChunk.constData(), static_cast<std::size_t>(pcChunk.size()));
    if (lUpload.ccPart->Size() == lUpload.clTotal) {
      // The file info serves both as the name source, through SafeFileName, and as the text of the
      // ".info" file, which is written even when it is empty. A total of 0 with an empty chunk is
      // stored at once.
      const std::filesystem::path lFile = lUpload.ccPart->Store(lUpload.ctInfo, lUpload.ctInfo);
      lStep.ccStored = TqorStoredUpload{lFile, lUpload.ctInfo, lUpload.clTotal};
      ccUploads.erase(lFound);
    }
  } catch (const EqorSessionStoreError& lError) {
    return lDrop(lError.what());
  }
  lStep.cbAccepted = true;
  lStep.clHandle = plHandle;
  return lStep;
}

std::vector<TqorDroppedUpload> TqorUploadAssembler::DropIdle() {
  const auto lNow = std::chrono::steady_clock::now();
  std::vector<TqorDroppedUpload> lDropped;
  std::lock_guard lLock(ccLock);
  std::erase_if(ccUploads, [&](const auto& lEntry) {
    // An upload exactly at the idle time is kept; each dropped one is returned so the caller can
    // report it.
    if (lNow - lEntry.second.cdtLastChunk <= ccLimits.cdtIdle) return false;
    lDropped.push_back(TqorDroppedUpload{lEntry.first, lEntry.second.ctInfo, "idle for too long"});
    return true;
  });
  return lDropped;
}

void TqorUploadAssembler::Clear() {
  std::lock_guard lLock(ccLock);
  ccUploads.clear();
}

int TqorUploadAssembler::Running() const {
  std::lock_guard lLock(ccLock);
  return static_cast<int>(ccUploads.size());
}
