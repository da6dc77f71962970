#pragma once
// A stream parameter whose content lives in a temporary file rather than in
// memory while the parameter lives. On the wire it is exactly the Stream kind.
// The file is readable by the user only and is removed with the parameter.

#include "qorProtocolParams.h"

#include <QFile>
#include <QIODevice>
#include <QString>

#include <memory>

class TqorProtocolBufferedStreamParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolBufferedStreamParam, "BufferedStream")
 public:
  // Copies pcValue from its current position to its end (none: empty file).
  explicit TqorProtocolBufferedStreamParam(QIODevice* pcValue);
  explicit TqorProtocolBufferedStreamParam(const QByteArray& pcValue);
  ~TqorProtocolBufferedStreamParam() override;

  // The temporary file, open for reading and writing; null for a parameter
  // that was made for reading and has not read its value yet.
  QFile* Value() const { return ccValue.get(); }
  const QString& FileName() const { return ctFileName; }

 private:
  void CreateHolder(const QString& ptSubFolder);

  QString ctFileName;
  std::unique_ptr<QFile> ccValue;
};
