/*
 * Keeps the stream's bytes in ccMemory until a write would end past clMemoryLimit, then Spill
 * copies them into a temporary file, and from then on every read and write goes through ccFile.
 * QIODevice keeps the position: readData and writeData take pos() on each call and, once spooled,
 * seek the file there first, so the file's own position does not matter between calls. The
 * destructor removes the file unless ForgetSpoolFile was called.
 */
#include "qorSpoolDevice.h"

#include "qorAppData.h"

#if defined(__linux__)
#include <fcntl.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

// A negative limit becomes 0, so then the first write of any bytes spills to the file.
TqorSpoolDevice::TqorSpoolDevice(qint64 plMemoryLimit, QString ptSubFolder)
    : clMemoryLimit(std::max<qint64>(plMemoryLimit, 0)), ctSubFolder(std::move(ptSubFolder)) {
  // Unbuffered: QIODevice's own read buffer would only copy the bytes once more.
  open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

TqorSpoolDevice::~TqorSpoolDevice() {
  close();
  if (!ccFile) return;
  const QString lName = ccFile->fileName();
  ccFile->close();
  if (!cbForget) QFile::remove(lName);
}

qint64 TqorSpoolDevice::size() const { return ccFile ? ccFile->size() : ccMemory.size(); }

bool TqorSpoolDevice::seek(qint64 plPos) {
  if (plPos < 0) return false;
  return QIODevice::seek(plPos);
}

bool TqorSpoolDevice::Clear() {
  ccMemory = QByteArray();
  // The write-back mark restarts at 0; a spooled device keeps its emptied file.
  clWrittenBack = 0;
  if (ccFile && !ccFile->resize(0)) return false;
  return seek(0);
}

QString TqorSpoolDevice::SpoolFileName() const { return ccFile ? ccFile->fileName() : QString(); }

int TqorSpoolDevice::SpoolHandle() const { return ccFile ? ccFile->handle() : -1; }

bool TqorSpoolDevice::Spill() {
  // Made exclusively, readable by the user only, in the user's private
  // temporary folder; throws when that folder cannot be had.
  QString lName;
  try {
    lName = AppData().TempFileName(QStringLiteral("dat"), ctSubFolder);
  } catch (const std::exception& e) {
    setErrorString(QString::fromUtf8(e.what()));
    return false;
  }
  auto lFile = std::make_unique<QFile>(lName);
  if (!lFile->open(QIODevice::ReadWrite | QIODevice::Unbuffered) ||
      lFile->write(ccMemory) != ccMemory.size()) {
    // On failure the partial file is removed and the content stays in memory, so the write fails
    // with nothing lost.
    setErrorString(lFile->errorString());
    lFile->close();
    QFile::remove(lName);
    return false;
  }
  ccFile = std::move(lFile);
  ccMemory = QByteArray();
  return true;
}

void TqorSpoolDevice::StartWriteBack() {
#if defined(__linux__)
  constexpr qint64 clStep = 8 * 1024 * 1024;
  const qint64 lEnd = ccFile->pos();
  // Example: with write-back done up to 8 MiB and the file at 15 MiB, 7 MiB is too little; at 16
  // MiB the range from 8 to 16 MiB is started.
  if (lEnd - clWrittenBack < clStep) return;
  ::sync_file_range(ccFile->handle(), clWrittenBack, lEnd - clWrittenBack, SYNC_FILE_RANGE_WRITE);
  clWrittenBack = lEnd;
#endif
}

qint64 TqorSpoolDevice::readData(char* ppData, qint64 plMax) {
  const qint64 lPos = pos();
  if (ccFile) {
    if (!ccFile->seek(lPos)) return -1;
    return ccFile->read(ppData, plMax);
  }
  // Past the end this clamps to 0, the end of data; size 10, pos 7 and max 100 give 3.
  const qint64 lCount = std::clamp<qint64>(ccMemory.size() - lPos, 0, plMax);
  if (lCount > 0) std::memcpy(ppData, ccMemory.constData() + lPos, static_cast<std::size_t>(lCount));
  return lCount;
}

qint64 TqorSpoolDevice::writeData(const char* ppData, qint64 plCount) {
  const qint64 lPos = pos();
  // Example: limit 4 MiB and 10 bytes left below it, a 20-byte write at the end would pass it, so
  // the memory spills first.
  if (!ccFile && lPos + plCount > clMemoryLimit && !Spill()) return -1;
  if (ccFile) {
    if (!ccFile->seek(lPos)) return -1;
    const qint64 lWritten = ccFile->write(ppData, plCount);
    if (lWritten < 0) setErrorString(ccFile->errorString());
    if (lWritten > 0) StartWriteBack();
    return lWritten;
  }
  if (lPos + plCount > ccMemory.size()) ccMemory.resize(static_cast<qsizetype>(lPos + plCount));
  std::memcpy(ccMemory.data() + lPos, ppData, static_cast<std::size_t>(plCount));
  return plCount;
}

qint64 CopyStream(QIODevice& pcFrom, QIODevice& pcTo) {
  if (!pcFrom.seek(0)) return -1;
  constexpr qint64 clPiece = 1024 * 1024;
  // At most 1 MiB, and at least 1 byte even for an empty source.
  std::vector<char> lBuffer(static_cast<std::size_t>(std::min<qint64>(clPiece, std::max<qint64>(pcFrom.size(), 1))));
  qint64 lTotal = 0;
  while (true) {
    const qint64 n = pcFrom.read(lBuffer.data(), static_cast<qint64>(lBuffer.size()));
    if (n < 0) return -1;
    if (n == 0) break;
    if (pcTo.write(lBuffer.data(), n) != n) return -1;
    lTotal += n;
  }
  return lTotal;
}
