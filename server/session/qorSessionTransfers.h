#pragma once
// Documents a client uploads with command 31, one chunk per request: each
// upload is gathered under a handle of its own in a part file and stored once
// all the bytes it announced have come.
//
// Every number in a chunk comes from the network: the announced size is
// checked against the limit before anything is kept, a chunk may not carry
// more than the chunk size nor go past the announced size, and a client may
// have only a few uploads running at once, each dropped when it goes idle.
// What a running upload holds is on disk, never in memory.

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorProtocolCommands.h"

class TqorPartFile;

struct TqorTransferLimits {
  std::int64_t clMaxBytes = clMaxDocumentSize;
  int clChunkBytes = clDocumentChunkSize;
  int clMaxRunning = 8;  // uploads of one channel at once
  std::chrono::milliseconds cdtIdle{std::chrono::seconds(30)};
};

struct TqorStoredUpload {
  std::filesystem::path ctFile;
  std::string ctInfo;  // UTF-8
  std::int64_t clSize = 0;
};

struct TqorDroppedUpload {
  std::int32_t clHandle = 0;  // 0: the chunk started no upload
  std::string ctInfo;         // UTF-8
  std::string ctReason;
};

// What to answer to one chunk, and what became of the upload.
struct TqorUploadStep {
  bool cbAccepted = false;
  std::int32_t clHandle = 0;                   // for the client's next chunk
  std::optional<TqorStoredUpload> ccStored;    // the upload is complete
  std::optional<TqorDroppedUpload> ccDropped;  // set whenever the chunk is refused
};

// The uploads of one channel. Thread-safe: the connection's I/O thread hands
// in chunks while a housekeeping thread drops idle uploads.
class TqorUploadAssembler {
 public:
  TqorUploadAssembler(std::filesystem::path ptFolder, TqorTransferLimits pcLimits);
  ~TqorUploadAssembler();
  TqorUploadAssembler(const TqorUploadAssembler&) = delete;
  TqorUploadAssembler& operator=(const TqorUploadAssembler&) = delete;

  // One chunk: plHandle 0 starts an upload (whose file info is ptInfoUtf8),
  // any other continues the upload with that handle. A refused chunk ends the
  // upload it named.
  TqorUploadStep Take(std::int32_t plTotal, std::int32_t plHandle, const QByteArray& pcChunk,
                      const std::string& ptInfoUtf8);
  // Drops the uploads that have had no chunk for the idle time.
  std::vector<TqorDroppedUpload> DropIdle();
  // Drops every running upload (the channel is gone).
  void Clear();
  int Running() const;

 private:
  struct TqorUpload {
    std::string ctInfo;
    std::int32_t clTotal = 0;
    std::unique_ptr<TqorPartFile> ccPart;
    std::chrono::steady_clock::time_point cdtLastChunk;
  };

  TqorUploadStep Refuse(std::int32_t plHandle, std::string ptInfo, std::string ptReason);
  std::int32_t NewHandle();  // ccLock held

  const std::filesystem::path ctFolder;
  const TqorTransferLimits ccLimits;
  mutable std::mutex ccLock;
  std::map<std::int32_t, TqorUpload> ccUploads;
  std::int32_t clLastHandle = 0;
};
