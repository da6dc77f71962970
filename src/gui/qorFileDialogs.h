#pragma once
// The server's requests for a file name, answered with the desktop's file
// dialogs: save or open, the server's filter (Windows syntax
// "Beschreibung|*.pdf|Alle|*.*") as Qt's, its first entry selected, the
// default suffix, and the name chosen last preselected next time.
//
// Threads: GUI thread only.

#include "qorProtocolCommands.h"

#include <QString>

#include <optional>

class QWidget;

// "Beschreibung|*.pdf;*.ps|Alle|*.*" -> "Beschreibung (*.pdf *.ps);;Alle (*.*)".
QString QtFileFilter(const QString& ptWindowsFilter);

class TqorFileDialogs {
 public:
  explicit TqorFileDialogs(QWidget& pcParent) : ccParent(pcParent) {}

  // The chosen full path, or none when the user cancelled.
  std::optional<QString> Ask(TqorFileRequestType peType, const QString& ptFilter, const QString& ptDefaultSuffix);

 private:
  QWidget& ccParent;  // not owned
  QString ctLastSave;
  QString ctLastLoad;
};
