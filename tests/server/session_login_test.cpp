// Login to the session server: only the RCX-coded fixed account with a
// password that passes the credential check gets in, and only by password.
#include <gtest/gtest.h>

#include "qorSessionAuth.h"
#include "session_test_support.h"

namespace {

// Builds the name from the account-name constant, read as Latin-1 with its explicit size.
QString AccountName() {
  return QString::fromLatin1(ctSessionAccountName.data(), static_cast<int>(ctSessionAccountName.size()));
}

struct TqorLoginCase {
  const char* ctName;
  std::string ctUser;
  std::string ctPassword;
  bool cbAccepted;
};

// Only the first case is accepted. Every other case changes a single thing: how the name is coded,
// the name itself, or the password.
std::vector<TqorLoginCase> LoginCases() {
  const std::string lCodedName = AccountCode();
  std::string lTampered = lCodedName;
  // Swaps the middle character for 'A', or for 'B' if it already was 'A', so the code always
  // differs; for a 10-character code this is index 5.
  lTampered[lTampered.size() / 2] = lTampered[lTampered.size() / 2] == 'A' ? 'B' : 'A';
  return {
      {"genuine", lCodedName, PasswordCode(), true},
      {"name in plain text", AccountName().toStdString(), PasswordCode(), false},
      {"name coded with the challenge pair", CodeOf(AccountName(), ChallengeKeyPair()), PasswordCode(), false},
      {"name coded with the protocol pair",
       CodeOf(AccountName(), {ProtocolKeyPair().KeyA, ProtocolKeyPair().KeyB, 128}), PasswordCode(), false},
      {"another name, coded right", CodeOf(AccountName().toLower(), CredentialKeyPair()), PasswordCode(), false},
      {"name with one more character", CodeOf(AccountName() + "0", CredentialKeyPair()), PasswordCode(), false},
      {"tampered name code", lTampered, PasswordCode(), false},
      {"password fails the credential check", lCodedName, CodeOf(QStringLiteral("secret"), ChallengeKeyPair()), false},
      {"password in plain text", lCodedName, "secret", false},
      {"empty password", lCodedName, "", false},
      {"password of hex digits that is no code", lCodedName, std::string(128, 'F'), false},
  };
}

}  // namespace

// The checks themselves, without a connection.
TEST(SessionCredentials, AccountAndPasswordChecks) {
  // The account check and the password check together must give exactly the expected result.
  for (const TqorLoginCase& c : LoginCases()) {
    EXPECT_EQ(IsSessionAccount(c.ctUser) && IsSessionPassword(c.ctPassword), c.cbAccepted) << c.ctName;
  }
  // Each genuine client makes its own password; any valid code passes.
  EXPECT_TRUE(IsSessionPassword(CodeOf(QStringLiteral("x"), CredentialKeyPair())));
  // A 100000-character name is rejected.
  EXPECT_FALSE(IsSessionAccount(std::string(100000, '7')));
}

// Only the challenge pair decodes. Text coded with the credential pair, an empty string or non-hex
// text all give an empty optional.
TEST(SessionCredentials, ChallengeDecodesOnlyWithTheChallengePair) {
  EXPECT_EQ(DecodeChallenge(CodeOf(QStringLiteral("Ab,cd9efGh#ijkL"), ChallengeKeyPair())), "Ab,cd9efGh#ijkL");
  EXPECT_FALSE(DecodeChallenge(CodeOf(QStringLiteral("Ab,cd9efGh#ijkL"), CredentialKeyPair())).has_value());
  EXPECT_FALSE(DecodeChallenge("").has_value());
  EXPECT_FALSE(DecodeChallenge("not hex at all, not hex at all").has_value());
}

TEST(SessionCredentials, MisspelledAnswerDiffersFromEveryText) {
  for (const std::string lText : {"Ab,cd9efGh#ijkL", "ABCDEF", "1234-5678", "", "\xe4\xf6\xfc"}) {
    const std::string lAnswer = MisspelledAnswer(lText);
    EXPECT_NE(lAnswer, lText) << lText;
  }
  // Here the letters swap case and the comma and digit stay as they are.
  EXPECT_EQ(MisspelledAnswer("Ab,c9"), "aB,C9");
}

// Each case gets a fresh connection. After a refusal, the same connection must still accept the
// genuine account and password.
TEST(SessionLogin, AcceptsOnlyTheCodedAccountWithAValidPassword) {
  TqorTestServer lServer;
  for (const TqorLoginCase& c : LoginCases()) {
    TqorTestSshClient lClient(lServer.Port());
    const int lResult = lClient.Login(c.ctUser, c.ctPassword);
    EXPECT_EQ(lResult == SSH_AUTH_SUCCESS, c.cbAccepted) << c.ctName << ": " << lResult;
    if (!c.cbAccepted) {
      // A refused client is still connected and may try again, rightly.
      EXPECT_EQ(lClient.Login(AccountCode(), PasswordCode()), SSH_AUTH_SUCCESS) << c.ctName;
    }
  }
}

// The "none" method is denied, password is the only method listed, and a freshly generated Ed25519
// key is denied. A password login then still succeeds on the same connection.
TEST(SessionLogin, OffersPasswordOnly) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  ssh_options_set(lClient.Session(), SSH_OPTIONS_USER, AccountCode().c_str());
  EXPECT_EQ(ssh_userauth_none(lClient.Session(), nullptr), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh_userauth_list(lClient.Session(), nullptr), SSH_AUTH_METHOD_PASSWORD);
  // An offered public key is refused like any method other than password.
  ssh_key lRaw = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &lRaw), SSH_OK);
  const TqorSshKey lKey(lRaw);
  EXPECT_EQ(ssh_userauth_publickey(lClient.Session(), nullptr, lKey.get()), SSH_AUTH_DENIED);
  EXPECT_EQ(lClient.Login(AccountCode(), PasswordCode()), SSH_AUTH_SUCCESS);
}

TEST(SessionLogin, ChannelsAreRefusedBeforeLogin) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  // Without a login, the channel request fails.
  EXPECT_FALSE(lClient.OpenProtocolChannel());
  // The server lives on; a new connection logs in and gets its channel.
  TqorTestSshClient lSecond(lServer.Port());
  EXPECT_TRUE(lSecond.LoggedIn().OpenProtocolChannel());
}

// Tries wrong passwords up to 20 times and stops once Login returns anything other than denied.
// The server must end the connection after at most 10 denials, drop the connection count to 0 and
// log "closed".
TEST(SessionLogin, TooManyFailedLoginsEndTheConnection) {
  TqorTestServer lServer;
  TqorTestSshClient lClient(lServer.Port());
  int lAttempts = 0;
  while (lAttempts < 20 && lClient.Login(AccountCode(), "wrong") == SSH_AUTH_DENIED) ++lAttempts;
  EXPECT_LE(lAttempts, 10);
  EXPECT_TRUE(lServer.WaitForConnections(0, 5s));
  EXPECT_TRUE(lServer.WaitForEvent("closed", 2s));
}
