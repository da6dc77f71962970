#pragma once
// Where the command-line client keeps the documents the server saves and
// reads the files it asks for.
//
// The server names local paths ("SAVE=C:\Users\anna\Brief.pdf"). Taken as
// they are, a server could write or read any file the user may. This client
// exposes one folder instead: only the last component of the server's path
// counts, in either path syntax, and it must be a plain file name.

#include <QByteArray>
#include <QString>

#include <optional>

class TqorDocumentFolder {
 public:
  explicit TqorDocumentFolder(QString ptFolder);

  const QString& Folder() const { return ctFolder; }
  // The local file for a path named by the server; none when its last
  // component is no usable file name (empty, "." or "..").
  std::optional<QString> PathFor(const QString& ptServerPath) const;
  // Stores the document, replacing an older one only once it is complete.
  // Throws std::runtime_error with a German text on failure.
  QString Save(const QString& ptServerPath, const QByteArray& pcData) const;
  // The file's content; throws std::runtime_error with a German text.
  QByteArray Load(const QString& ptServerPath, QString* ptLocalPath = nullptr) const;

 private:
  QString ctFolder;
};
