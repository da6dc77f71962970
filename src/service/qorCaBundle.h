#pragma once
// Trusting one more certificate authority without losing the system's.
//
// libcurl's CURLOPT_CAINFO replaces the default bundle, so pointing it at an
// extra CA file alone would make every public server untrusted. Instead the
// call gets one in-memory PEM bundle: the bundle libcurl would have used by
// itself followed by the extra file.

#include <QByteArray>
#include <QString>

// ptSystemBundle followed by ptExtraFile, each ending with a line break.
// A missing system bundle contributes nothing (the system's hashed CA folder
// still applies); an unreadable or empty extra file throws EqorServiceError
// (sekSetup), because silently trusting less than asked would only show up
// later as a puzzling certificate error.
QByteArray CombinedCaBundle(const QString& ptSystemBundle, const QString& ptExtraFile);
