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
