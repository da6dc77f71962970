#pragma once
// The command line of delvano-remote.
//
//   delvano-remote                 the login window
//   delvano-remote --headless --login MAIL [--password-stdin]
//                  [--documents DIR] [--timeout SECONDS] [--verbose]
//   delvano-remote --version [--verbose] | --help
//
// The password never comes from the command line (other users could read
// it in the process list): it is typed at a prompt without echo, or read as
// the first line of stdin with --password-stdin.

#include <QString>
#include <QStringList>

#include <optional>

struct TqorCommandLine {
  bool cbHeadless = false;
  bool cbHelp = false;
  bool cbVersion = false;
  QString ctLogin;
  bool cbPasswordStdin = false;
  QString ctDocumentFolder;  // empty: the current folder
  int clTimeout = 30;
  bool cbVerbose = false;
};

// Parses the arguments after the program name; on an error the German
// reason is put into ptError and nothing is returned.
std::optional<TqorCommandLine> ParseCommandLine(const QStringList& pcArgs, QString& ptError);

QString CommandLineUsage();
