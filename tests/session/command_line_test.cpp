/*
 * ParseCommandLine turns an argument list into an optional parsed line and states its reason for a
 * refusal in the error string, and CommandLineUsage gives the help text. A headless run needs
 * --login with a value, takes its password only from standard input, and accepts a document
 * folder, a timeout and verbose output; no arguments mean the window.
 */
#include "qorCommandLine.h"

#include <gtest/gtest.h>

TEST(CommandLine, AcceptsTheHeadlessLoginAndItsOptions) {
  QString lError;
  const auto lLine = ParseCommandLine({"--headless", "--login", "anna@example.org", "--password-stdin", "--documents",
                                       "/tmp/docs", "--timeout", "12", "--verbose"},
                                      lError);
  ASSERT_TRUE(lLine) << lError.toStdString();
  EXPECT_TRUE(lLine->cbHeadless);
  EXPECT_EQ(lLine->ctLogin, QStringLiteral("anna@example.org"));
  EXPECT_TRUE(lLine->cbPasswordStdin);
  EXPECT_EQ(lLine->ctDocumentFolder, QStringLiteral("/tmp/docs"));
  EXPECT_EQ(lLine->clTimeout, 12);
  EXPECT_TRUE(lLine->cbVerbose);
}

// --login without --headless is refused, a password is refused both as a separate value and in the
// = form, and a timeout of 0 falls outside the allowed 1 to 3600.
TEST(CommandLine, RefusesWhatItCannotRunWithAReason) {
  struct {
    QStringList args;
    const char* reason;
  } const lCases[] = {
      {{"--login", "a@b"}, "nur mit --headless"},
      {{"--headless"}, "--login MAIL fehlt"},
      {{"--headless", "--login"}, "braucht einen Wert"},
      {{"--headless", "--login", "a@b", "--password", "x"}, "nicht auf der Befehlszeile"},
      {{"--headless", "--login", "a@b", "--password=x"}, "nicht auf der Befehlszeile"},
      {{"--headless", "--login", "a@b", "--timeout", "0"}, "1 bis 3600"},
      {{"--headless", "--login", "a@b", "--what"}, "Unbekanntes Argument"},
  };
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    QString lError;
    EXPECT_FALSE(ParseCommandLine(c.args, lError));
    EXPECT_TRUE(lError.contains(QString::fromUtf8(c.reason))) << lError.toStdString();
  }
}

TEST(CommandLine, NoArgumentsOpenTheWindowAndVersionOrHelpNeedNothingElse) {
  QString lError;
  // An empty list is valid and leaves cbHeadless false, while --version stands alone or with
  // --verbose.
  const auto lWindow = ParseCommandLine({}, lError);
  ASSERT_TRUE(lWindow) << lError.toStdString();
  EXPECT_FALSE(lWindow->cbHeadless);
  const auto lVersion = ParseCommandLine({"--version"}, lError);
  ASSERT_TRUE(lVersion);
  EXPECT_TRUE(lVersion->cbVersion);
  const auto lVerboseVersion = ParseCommandLine({"--version", "--verbose"}, lError);
  ASSERT_TRUE(lVerboseVersion) << lError.toStdString();
  EXPECT_TRUE(lVerboseVersion->cbVersion && lVerboseVersion->cbVerbose);
  EXPECT_TRUE(CommandLineUsage().contains(QStringLiteral("--headless")));
  EXPECT_TRUE(CommandLineUsage().contains(QStringLiteral("Anmeldefenster")));
}
