#pragma once
// A stream for a document of any size: held in memory while it is small, and
// once it grows past a limit moved to an owner-only temporary file in the
// program's temporary folder (AppData().TempFileName), where the rest goes
// too. So a document costs at most the limit in memory, whatever its size.
//
// It is open for reading and writing from construction, with random access
// (seek, read, write) like a memory or a file stream. The temporary file is
// removed with the device, unless it was moved away (ForgetSpoolFile): a
// "SAVE=" renames it into place instead of copying it.
//
// Threads: one thread at a time, like any QIODevice.

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <memory>

class TqorSpoolDevice : public QIODevice {
 public:
  static constexpr qint64 clDefaultMemoryLimit = 4 * 1024 * 1024;

  // ptSubFolder: the sub-folder of the temporary folder for the file.
  explicit TqorSpoolDevice(qint64 plMemoryLimit = clDefaultMemoryLimit,
                           QString ptSubFolder = QStringLiteral("Documents"));
  ~TqorSpoolDevice() override;
  TqorSpoolDevice(const TqorSpoolDevice&) = delete;
  TqorSpoolDevice& operator=(const TqorSpoolDevice&) = delete;

  bool isSequential() const override { return false; }
  qint64 size() const override;
  bool seek(qint64 plPos) override;
  // Empties the stream (memory and file) and positions it at 0.
  bool Clear();

  // Whether the content lives in the temporary file now.
  bool Spooled() const { return ccFile != nullptr; }
  // The temporary file's path and descriptor (empty and -1 while in memory).
  QString SpoolFileName() const;
  int SpoolHandle() const;
  // The file was moved away (renamed into place): it is not removed any more
  // and its new name is not touched; the device still reads it.
  void ForgetSpoolFile() { cbForget = true; }
  // The limit (bytes held in memory before the file is made).
  qint64 MemoryLimit() const { return clMemoryLimit; }

 protected:
  qint64 readData(char* ppData, qint64 plMax) override;
  qint64 writeData(const char* ppData, qint64 plCount) override;

 private:
  bool Spill();

  // Written bytes are handed to the disk every few MB as they come (Linux:
  // sync_file_range, not waiting), so that a later fsync (a save renames the
  // file into place after one) finds little left, and the page cache holds
  // little of it dirty.
  void StartWriteBack();

  qint64 clMemoryLimit;
  QString ctSubFolder;
  qint64 clWrittenBack = 0;  // file offset up to which write-back was started
  QByteArray ccMemory;
  std::unique_ptr<QFile> ccFile;
  bool cbForget = false;
};

// Copies pcFrom from its start into pcTo at its current position, in pieces
// of at most 1 MiB; the number of bytes copied, -1 when reading or writing
// failed.
qint64 CopyStream(QIODevice& pcFrom, QIODevice& pcTo);
