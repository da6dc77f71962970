#include "qorLIBString.h"

#include <QStringList>

#include <gtest/gtest.h>

TEST(FetchToken, SplitsAtTheFirstSeparatorOnly) {
  struct Case {
    QString source, separator, token, rest;
  };
  const Case lCases[] = {
      // A file info with a path that holds further '=' keeps the whole path.
      {"SAVE=/home/u/a=b/x=1.pdf", "=", "SAVE", "/home/u/a=b/x=1.pdf"},
      {"PRINT", "=", "PRINT", ""},
      {"=rest", "=", "", "rest"},
      {"a=", "=", "a", ""},
      {"", "=", "", ""},
      {"a::b::c", "::", "a", "b::c"},
      {"a:b::c", "::", "a:b", "c"},
      {"Save=x", "E", "Save=x", ""},  // case-sensitive
      {"abc", "", "abc", ""},         // an empty separator is never found
  };
  for (const Case& c : lCases) {
    QString lSource = c.source;
    EXPECT_EQ(FetchToken(lSource, c.separator), c.token) << c.source.toStdString();
    EXPECT_EQ(lSource, c.rest) << c.source.toStdString();
  }
}

TEST(FetchToken, RepeatedCallsWalkAPathAndEnd) {
  QString lPath = "/opt/app/";
  QStringList lTokens;
  while (!lPath.isEmpty()) lTokens << FetchToken(lPath, "/");
  EXPECT_EQ(lTokens, QStringList({"", "opt", "app"}));
}

TEST(CountTokens, IsOnePlusTheSeparators) {
  struct Case {
    QString text, separator;
    int count;
  };
  const Case lCases[] = {
      {"", "/", 0},
      {"abc", "/", 1},
      {"a/b/", "/", 3},  // two folder names with the closing separator
      {"/", "/", 2},
      {"x==y", "=", 3},
      {"aaa", "aa", 2},  // counted as FetchToken consumes them, without overlap
      {"A/b", "a", 1},
      {"abc", "", 1},
  };
  for (const Case& c : lCases) {
    EXPECT_EQ(CountTokens(c.text, c.separator), c.count)
        << c.text.toStdString() << " / " << c.separator.toStdString();
  }
}

TEST(TerminalSafe, LeavesNothingThatDrivesTheTerminal) {
  struct Case {
    QString text;
    qsizetype max;
    QString safe;
  };
  const QString r = QChar(QChar::ReplacementCharacter);
  const Case lCases[] = {
      {"Rechnung März.pdf", 100, "Rechnung März.pdf"},
      {"a\x1b]0;owned\x07z", 100, "a" + r + "]0;owned" + r + "z"},  // retitles the window
      {"a\x1b[2Jz", 100, "a" + r + "[2Jz"},                         // clears the screen
      {"zeile\r\n10:00 Fehler: gefälscht", 100, "zeile" + r + r + "10:00 Fehler: gefälscht"},
      {QString("a") + QChar(0x9b) + "31m", 100, "a" + r + "31m"},  // C1 control sequence introducer
      {QString("a") + QChar(0x7f), 100, "a" + r},
      {QString("txt.") + QChar(0x202e) + "fdp", 100, "txt." + r + "fdp"},  // turns the name around
      {QString("x") + QChar(0x2028) + "y", 100, "x" + r + "y"},
      {"abcdef", 4, QString("abc") + QChar(0x2026)},
      {"abcdef", 6, "abcdef"},
      {QString("a") + QString::fromUtf8("\xf0\x9f\x98\x80") + "bc", 3, QString("a") + QChar(0x2026)},  // no half an emoji
  };
  for (const Case& c : lCases) EXPECT_EQ(TerminalSafe(c.text, c.max), c.safe) << c.text.toStdString();
}
