/*
 * Adds a server check to the SSH session client. The constructor fixes the account name and a
 * generated password. Connect then waits after the SSH login until ServerChallenge has run from
 * the synced connect event: it sends a random text encoded with the challenge pair and accepts
 * only an answer holding that text in plain. A failure disconnects, throws and leaves
 * cbChallengeFailed for Connect and WaitForAuthentication to report.
 */
#include "qorBaseNXServerClient.h"

#include "YraPwdGen.h"
#include "qorCodePage.h"
#include "qorProtocolCommands.h"
#include "qorRCXClass.h"
#include "qorRCXKeys.h"

#include <QCoreApplication>
#include <QDateTime>

#include <chrono>
#include <thread>

namespace {

constexpr const char* ctChallengeFailed = "Server challenge failed, disconnecting";

}  // namespace

QString CreatePassword(int plLength) {
  TYraPwdGen lGenerator;
  lGenerator.SetLength(plLength);
  lGenerator.SetDigits(true);
  lGenerator.SetSpecial(true);
  lGenerator.SetSmallLetters(true);
  lGenerator.CreatePassword();
  return lGenerator.PassWord();
}

TqorBaseNXClient::TqorBaseNXClient(QObject* AOwner) : TqorBaseSSHClient(AOwner) {
  SetAutoReconnect(true);
  SetUserName(QString::fromLatin1(ctAccountName));
  // Made once and kept for the component's life (every reconnection logs in
  // with it); the time in the middle keeps two components' passwords apart.
  const QDateTime lNow = QDateTime::currentDateTime();
  // The suffix is the 20-character date and time plus the milliseconds padded to at least two
  // digits, so 7 ms gives "07" and 123 ms gives "123". The whole password therefore has 42 or 43
  // characters.
  const QString lTime = lNow.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss:")) +
                        QStringLiteral("%1").arg(lNow.time().msec(), 2, 10, QLatin1Char('0'));
  SetPassword(CreatePassword(10) + lTime + CreatePassword(10));
}

bool TqorBaseNXClient::Connect(int plTimeout) {
  // A new connection must pass a new challenge before Connect reports success.
  cbServerAuthenticated = false;
  cbChallengeFailed = false;
  if (!TqorBaseSSHClient::Connect(plTimeout)) {
    // The challenge may fail while the SSH connect is still being waited
    // for: the Disconnect that follows is ours, not the owner's cancel.
    if (cbChallengeFailed) {
      // The Disconnect in ProtocolConnect ran while cbConnecting was set, so it marked the connect
      // as cancelled. Clearing that flag lets the challenge text replace the cancel message.
      cbConnectCancelled = false;
      ctLastError = QString::fromLatin1(ctChallengeFailed);
    }
    return false;
  }
  // A 30-second timeout gives the wait 45 seconds. A timeout of 0 stays 0, which means no limit.
  return WaitForAuthentication(plTimeout > 0 ? plTimeout + 15 : 0);
}

bool TqorBaseNXClient::WaitForAuthentication(int plTimeout) {
  using namespace std::chrono;
  const auto lStart = steady_clock::now();
  while (!cbServerAuthenticated) {
    if (cbChallengeFailed) {
      ctLastError = QString::fromLatin1(ctChallengeFailed);
      return false;
    }
    if (!ccProtocol->WantActive()) {
      if (ctLastError.isEmpty()) ctLastError = QStringLiteral("Verbindung abgebrochen");
      return false;
    }
    if (QCoreApplication::closingDown()) return false;
    if (plTimeout > 0 && steady_clock::now() - lStart > seconds(plTimeout)) {
      ctLastError = QStringLiteral("Server antwortet nicht");
      return false;
    }
    ccProtocol->DoIdle();
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

bool TqorBaseNXClient::ServerChallenge() {
  const QString lPlain = CreatePassword(15);
  TqorCommandPtr lCommand = MakeChallengeCommand(
      {RCXEncodeWith(ChallengeKeyPair().KeyA, ChallengeKeyPair().KeyB, lPlain, 128), TextToAnsi(GetClientVersion())});
  lCommand->SetTimeout(15);
  if (!Send(lCommand)) return false;
  const std::optional<TqorChallengeAnswer> lAnswer = ReadChallengeAnswer(*lCommand);
  if (lAnswer && lAnswer->ctServerVersion) ctServerVersion = AnsiToText(*lAnswer->ctServerVersion);
  // The server version is kept even from a wrong answer. Authentication needs an answer whose text
  // equals the one sent.
  cbServerAuthenticated = lAnswer && AnsiToText(lAnswer->ctPlain) == lPlain;
  return cbServerAuthenticated;
}

void TqorBaseNXClient::ProtocolConnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState) {
  // On the threaded pass the challenge does not run; the state is only set to iesAquireSync. The
  // server is challenged only when the event comes with iesSynced.
  if (peEventState == iesThreaded) {
    peEventState = iesAquireSync;
  } else if (peEventState == iesSynced && !ServerChallenge()) {
    if (Debug()) LogDebug("BaseNXClient : Auth failed, Server not accepted by client");
    cbChallengeFailed = true;
    Disconnect();
    // The throw skips the base ProtocolConnect, so the owner's OnConnect is not raised for a
    // rejected server.
    throw std::runtime_error(ctChallengeFailed);
  }
  TqorBaseSSHClient::ProtocolConnect(Sender, peEventState);
}
