// Feeds the reference server's upload assembler with chunk sequences as a
// hostile client could send them: any sizes, handles, chunk lengths and file
// infos. Whatever it stores must lie inside its folder and hold exactly the
// announced number of bytes; any crash, leak or exception is a fault.
#include "qorSessionTransfers.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Reads little-endian values off the front of the input; zeros once it ends.
class TInput {
 public:
  TInput(const std::uint8_t* ppData, std::size_t plSize) : ccData(ppData), clLeft(plSize) {}
  bool Empty() const { return clLeft == 0; }
  std::uint32_t Take(int plBytes) {
    std::uint32_t lValue = 0;
    for (int i = 0; i < plBytes && clLeft > 0; ++i, --clLeft) lValue |= static_cast<std::uint32_t>(*ccData++) << (8 * i);
    return lValue;
  }
  std::string Bytes(std::size_t plCount) {
    const std::size_t lCount = std::min(plCount, clLeft);
    std::string lBytes(reinterpret_cast<const char*>(ccData), lCount);
    ccData += lCount;
    clLeft -= lCount;
    return lBytes;
  }

 private:
  const std::uint8_t* ccData;
  std::size_t clLeft;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  static QTemporaryDir* lDir = new QTemporaryDir();
  const std::filesystem::path lFolder = std::filesystem::path(lDir->path().toStdString()) / "uploads";
  TqorTransferLimits lLimits;
  lLimits.clMaxBytes = 4096;
  lLimits.clChunkBytes = 1024;
  lLimits.clMaxRunning = 3;
  {
    TqorUploadAssembler lAssembler(lFolder, lLimits);
    TInput lInput(ppData, plSize);
    std::int32_t lLastHandle = 0;
    while (!lInput.Empty()) {
      const std::uint32_t lOp = lInput.Take(1);
      const auto lTotal = static_cast<std::int32_t>(lInput.Take(4));
      auto lHandle = static_cast<std::int32_t>(lInput.Take(4));
      if (lOp & 1) lHandle = lLastHandle;  // go on with the upload as a well-behaved client would
      const std::string lChunk = lInput.Bytes(lInput.Take(2) % 1500);
      const std::string lInfo = lInput.Bytes(lInput.Take(1));
      const TqorUploadStep lStep = lAssembler.Take(lTotal, lHandle, QByteArray::fromStdString(lChunk), lInfo);
      if (lStep.cbAccepted) lLastHandle = lStep.clHandle;
      if (lStep.ccStored) {
        const TqorStoredUpload& s = *lStep.ccStored;
        if (s.ctFile.parent_path() != lFolder) std::abort();
        if (!std::filesystem::is_regular_file(s.ctFile)) std::abort();
        if (static_cast<std::int64_t>(std::filesystem::file_size(s.ctFile)) != s.clSize) std::abort();
        if (s.clSize < 0 || s.clSize > lLimits.clMaxBytes) std::abort();
      }
      if (lOp & 2) (void)lAssembler.DropIdle();
    }
  }
  std::error_code lIgnored;
  std::filesystem::remove_all(lFolder, lIgnored);
  return 0;
}
