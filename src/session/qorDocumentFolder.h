#pragma once
// Where documents the server saves go, and where files it asks for come
// from.
//
// The server names local paths ("SAVE=C:\Users\anna\Brief.pdf"). Taken as
// they are, a server could write or read any file the user may. Only paths
// the user chose in a file dialog of this run are honoured as they stand;
// otherwise only the last component of the server's path counts, in either
// path syntax, inside one folder, and it must be a plain, visible file name.
//
// Writing never follows a symbolic link planted in the target's place, and
// replaces an older file only with a complete new one. A document that came
// in spooled to a temporary file (TqorSpoolDevice) is renamed into place
// when it is on the same file system, else copied the same way. Reading
// serves regular files only (no FIFO, device or folder) up to a size limit.
//
// Threads: PathFor, Save and Load may run on any thread; AllowChosenPath is
// called by the thread that shows the file dialogs. The chosen paths are
// guarded.

#include <QByteArray>
#include <QIODevice>
#include <QSet>
#include <QString>

#include <mutex>
#include <optional>

// Where the server's documents go unless the user says otherwise: the
// user's documents folder (the home folder when the desktop names none).
QString DefaultDocumentFolder();

class TqorDocumentFolder {
 public:
  explicit TqorDocumentFolder(QString ptFolder);

  const QString& Folder() const { return ctFolder; }
  // The local file for a path named by the server; none when its last
  // component is no usable file name (empty, ".", "..", hidden, or with
  // control characters or a drive colon).
  std::optional<QString> PathFor(const QString& ptServerPath) const;
  // Stores the document, replacing an older one only once it is complete.
  // Throws std::runtime_error with a German text on failure.
  QString Save(const QString& ptServerPath, const QByteArray& pcData) const;
  // The same from a stream, from its start, in pieces; a spooled document's
  // temporary file is moved into place instead when it can be.
  QString Save(const QString& ptServerPath, QIODevice& pcData) const;
  // The file's content; throws std::runtime_error with a German text.
  QByteArray Load(const QString& ptServerPath, QString* ptLocalPath = nullptr) const;
  // The same written into pcInto at its position, in pieces; the bytes written.
  qint64 Load(const QString& ptServerPath, QIODevice& pcInto, QString* ptLocalPath = nullptr) const;

  // A path the user chose in a file dialog: the server may name it as it is.
  void AllowChosenPath(const QString& ptPath);
  // Largest file Load serves (512 MiB, as a document transfer may hold).
  void SetLoadLimit(qint64 plBytes) { clLoadLimit = plBytes; }

 private:
  QString ctFolder;
  qint64 clLoadLimit = qint64(512) * 1024 * 1024;
  mutable std::mutex ccLock;  // guards ccChosen
  QSet<QString> ccChosen;
};
