/*
 * Keeps a parameter's content in a temporary file instead of in memory. The constructors copy a
 * device or byte array into a file made under "Server", and ReadParam refills a file, making one
 * under "Client" if needed, from the command's content. WriteParam writes the ID and length, then
 * streams the file in chunks. Every fill and write leaves the file at position 0, and the
 * destructor deletes it.
 */
#include "qorProtocolBufferedStreamParam.h"

#include "qorAppData.h"
#include "qorProtocolCommand.h"
#include "qorProtocolErrors.h"

#include <QBuffer>

#include <stdexcept>

namespace {

// Bounds the memory a single copy step holds, for large contents.
constexpr qint64 clCopyChunk = 1024 * 1024;

[[noreturn]] void FileFailure(const QFile& pcFile, const char* ptWhat) {
  throw std::runtime_error(std::string("temporary file ") + pcFile.fileName().toStdString() + ": cannot " + ptWhat +
                           " (" + pcFile.errorString().toStdString() + ")");
}

void WriteAll(QFile& pcFile, const char* ppData, qint64 plCount) {
  if (pcFile.write(ppData, plCount) != plCount) FileFailure(pcFile, "write");
}

}  // namespace

TqorProtocolBufferedStreamParam::TqorProtocolBufferedStreamParam(QIODevice* pcValue) {
  CreateHolder(QStringLiteral("Server"));
  if (pcValue != nullptr) {
    QByteArray lChunk;
    // The copy ends at the device's end or at the first empty read.
    while (!pcValue->atEnd()) {
      lChunk = pcValue->read(clCopyChunk);
      if (lChunk.isEmpty()) break;
      WriteAll(*ccValue, lChunk.constData(), lChunk.size());
    }
    ccValue->seek(0);
  }
}

TqorProtocolBufferedStreamParam::TqorProtocolBufferedStreamParam(const QByteArray& pcValue) {
  CreateHolder(QStringLiteral("Server"));
  WriteAll(*ccValue, pcValue.constData(), pcValue.size());
  ccValue->seek(0);
}

TqorProtocolBufferedStreamParam::~TqorProtocolBufferedStreamParam() {
  if (ccValue) {
    ccValue->close();
    ccValue->remove();
  }
}

void TqorProtocolBufferedStreamParam::CreateHolder(const QString& ptSubFolder) {
  // The name comes back as a freshly made, empty, owner-only file.
  ctFileName = AppData().TempFileName(QStringLiteral("dat"), ptSubFolder);
  auto lFile = std::make_unique<QFile>(ctFileName);
  // ExistingOnly opens only the file TempFileName made, and fails rather than create a new one if
  // that file is gone. On failure the name is removed before throwing.
  if (!lFile->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::ExistingOnly)) {
    QFile::remove(ctFileName);
    FileFailure(*lFile, "open");
  }
  ccValue = std::move(lFile);
}

int TqorProtocolBufferedStreamParam::GetSize() const {
  const qint64 lSize = ccValue ? ccValue->size() : 0;
  // The content plus the 5 bytes of ID and length must fit int32; a size of INT32_MAX-5 or more
  // throws.
  if (lSize >= std::numeric_limits<std::int32_t>::max() - 5) {
    throw EqorProtocolError("protocol error: content of " + std::to_string(lSize) + " bytes does not fit a parameter");
  }
  return 5 + static_cast<int>(lSize);
}

void TqorProtocolBufferedStreamParam::ReadParam() {
  const QByteArray lContent = Command().ReadContent();
  if (!ccValue) CreateHolder(QStringLiteral("Client"));
  // Truncating first stops a reused parameter from keeping the tail of longer earlier content.
  if (!ccValue->resize(0) || !ccValue->seek(0)) FileFailure(*ccValue, "truncate");
  WriteAll(*ccValue, lContent.constData(), lContent.size());
  ccValue->seek(0);
}

void TqorProtocolBufferedStreamParam::WriteParam() {
  // GetSize runs before anything is written, so oversized content throws before the command holds
  // a partial parameter.
  const int lSize = GetSize() - 5;
  Command().WriteByte(static_cast<std::uint8_t>(GetParamID()));
  Command().WriteInteger(lSize);
  // Without a holder, only the ID and a length of 0 are written.
  if (!ccValue) return;
  ccValue->seek(0);
  qint64 lLeft = lSize;
  while (lLeft > 0) {
    const QByteArray lChunk = ccValue->read(std::min(lLeft, clCopyChunk));
    // A file shorter than the size it reported throws rather than leave the command short.
    if (lChunk.isEmpty()) FileFailure(*ccValue, "read");
    Command().WriteData(lChunk.constData(), static_cast<std::size_t>(lChunk.size()));
    lLeft -= lChunk.size();
  }
  ccValue->seek(0);
}
