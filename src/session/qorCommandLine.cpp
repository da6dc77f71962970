/*
 * Parses the arguments in one pass: each known switch sets a field of TqorCommandLine, options
 * with a value take the next argument, and an unknown argument or a password stops parsing with a
 * German reason in ptError. After the pass, --help and --version come before every other check,
 * the window mode accepts no arguments, and headless mode needs a non-empty login.
 * CommandLineUsage returns the German help text for the same options.
 */
#include "qorCommandLine.h"

QString CommandLineUsage() {
  return QStringLiteral(
      "Aufruf: delvano-remote                  öffnet das Anmeldefenster\n"
      "        delvano-remote --headless --login MAIL [--password-stdin] [--documents ORDNER]\n"
      "                       [--timeout SEKUNDEN] [--verbose]\n"
      "        delvano-remote --version [--verbose] | --help\n"
      "  --headless        Anmeldung ohne Fenster; gibt die Adresse für einen RDP-Client aus\n"
      "  --login MAIL      die E-Mail-Adresse der Anmeldung\n"
      "  --password-stdin  das Passwort aus der ersten Zeile der Standardeingabe lesen\n"
      "                    (sonst wird es ohne Anzeige abgefragt)\n"
      "  --documents DIR   Ordner für Dokumente des Servers (Vorgabe: Dokumente-Ordner des Benutzers)\n"
      "  --timeout S       Sekunden für Verbindung und Prüfung des Servers (Vorgabe: 30)\n"
      "  --verbose         auch die Protokollzeilen der Verbindung ausgeben;\n"
      "                    mit --version auch, woher Updates dieses Programms kommen\n"
      "  --version         die Version dieses Programms ausgeben\n"
      "Umgebung: DELVANO_SERVICE_URL (Adresse des Dienstes), DELVANO_CA_FILE (weitere CA)\n");
}

std::optional<TqorCommandLine> ParseCommandLine(const QStringList& pcArgs, QString& ptError) {
  TqorCommandLine lLine;
  for (qsizetype i = 0; i < pcArgs.size(); ++i) {
    const QString& lArg = pcArgs[i];
    // Takes the next argument by advancing i, so in "--login --headless" the login is
    // "--headless". At the end of the list it fails, naming the option.
    auto lValue = [&](QString& ptTarget) {
      if (i + 1 >= pcArgs.size()) {
        ptError = QStringLiteral("%1 braucht einen Wert").arg(lArg);
        return false;
      }
      ptTarget = pcArgs[++i];
      return true;
    };
    if (lArg == u"--headless") {
      lLine.cbHeadless = true;
    } else if (lArg == u"--version") {
      lLine.cbVersion = true;
    } else if (lArg == u"--help" || lArg == u"-h") {
      lLine.cbHelp = true;
    } else if (lArg == u"--login") {
      if (!lValue(lLine.ctLogin)) return std::nullopt;
    } else if (lArg == u"--password-stdin") {
      lLine.cbPasswordStdin = true;
    } else if (lArg == u"--documents") {
      if (!lValue(lLine.ctDocumentFolder)) return std::nullopt;
    } else if (lArg == u"--timeout") {
      QString lText;
      if (!lValue(lText)) return std::nullopt;
      bool lOk = false;
      // toInt fails on text such as "30s" or an empty value, and the range check then refuses "0"
      // and "3601" as well.
      lLine.clTimeout = lText.toInt(&lOk);
      if (!lOk || lLine.clTimeout < 1 || lLine.clTimeout > 3600) {
        ptError = QStringLiteral("--timeout erwartet Sekunden von 1 bis 3600");
        return std::nullopt;
      }
    } else if (lArg == u"--verbose") {
      lLine.cbVerbose = true;
    } else if (lArg == u"--password" || lArg.startsWith(QStringLiteral("--password="))) {
      ptError = QStringLiteral("Das Passwort wird nicht auf der Befehlszeile angenommen; --password-stdin verwenden");
      return std::nullopt;
    } else {
      ptError = QStringLiteral("Unbekanntes Argument: %1").arg(lArg);
      return std::nullopt;
    }
  }
  // Help or version ends the checks even with other options present, e.g. "--version --verbose".
  if (lLine.cbHelp || lLine.cbVersion) return lLine;
  if (!lLine.cbHeadless) {
    // Without --headless any argument is an error, and the message names the first argument,
    // whatever it is.
    if (!pcArgs.isEmpty()) {
      ptError = QStringLiteral("%1 gilt nur mit --headless").arg(pcArgs.front());
      return std::nullopt;
    }
    return lLine;  // the window
  }
  // A login of spaces alone counts as missing, but the stored value is not trimmed.
  if (lLine.ctLogin.trimmed().isEmpty()) {
    ptError = QStringLiteral("--login MAIL fehlt");
    return std::nullopt;
  }
  return lLine;
}
