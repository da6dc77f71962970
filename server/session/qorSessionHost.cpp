// The session host's channels and users, its events and its housekeeping.
#include "qorSessionHost.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "qorProtocolCommand.h"
#include "qorSessionHostPeer.h"
#include "qorSessionServer.h"
#include "qorSessionTicker.h"

namespace {

// Folds only A..Z. Bytes of UTF-8 multi-byte characters stay as they are, so mails match
// regardless of case only in their ASCII part.
std::string AsciiLower(std::string ptText) {
  for (char& lChar : ptText) {
    if (lChar >= 'A' && lChar <= 'Z') lChar = static_cast<char>(lChar - 'A' + 'a');
  }
  return ptText;
}

}  // namespace

// Without a session_server section every field keeps the struct's defaults. With one, only the
// state folder, the alive interval, the upload idle time and the misbehaviour switches come from
// it; the timeouts and the upload limit stay at their defaults.
TqorSessionHostOptions TqorSessionHostOptions::FromConfig(const TqorServerConfig& pcConfig) {
  TqorSessionHostOptions lOptions;
  if (pcConfig.ccSessionServer) {
    const TqorSessionServerSettings& lSettings = *pcConfig.ccSessionServer;
    lOptions.ctStateFolder = lSettings.ctStateFolder;
    lOptions.clCheckAliveSeconds = lSettings.clCheckAliveSeconds;
    lOptions.clUploadIdleSeconds = lSettings.clUploadIdleSeconds;
    lOptions.ccMisbehaviour = lSettings.ccMisbehaviour;
  }
  return lOptions;
}

TqorSessionHost::TqorSessionHost(TqorServerConfig pcConfig, TqorSessionHostOptions pcOptions)
    : ccConfig(std::move(pcConfig)), ccOptions(std::move(pcOptions)), ccMisbehaviour(ccOptions.ccMisbehaviour) {
  using namespace std::chrono_literals;
  // The sweeper runs every 500 ms whatever the options. The alive checker exists only for a
  // positive interval, which is why Stop tests it for null.
  ccSweeper = std::make_unique<TqorTicker>(500ms, [this] { DropIdleUploads(); });
  if (ccOptions.clCheckAliveSeconds > 0) {
    ccAliveChecker =
        std::make_unique<TqorTicker>(std::chrono::seconds(ccOptions.clCheckAliveSeconds), [this] { CheckAllAlive(); });
  }
}

TqorSessionHost::~TqorSessionHost() { Stop(); }

void TqorSessionHost::Attach(TqorSessionServer& pcServer) {
  {
    std::lock_guard lLock(ccLock);
    ccServer = &pcServer;
    // Set under the same lock that SetMisbehaviour takes, so a change made at the same time cannot
    // be lost between host and server.
    pcServer.SetBannerDelay(std::chrono::seconds(ccMisbehaviour.clBannerDelaySeconds));
  }
  // Both handlers capture this, so the server must stop calling them before the host is destroyed.
  pcServer.OnProtocolChannel = [this](TqorProtocolServerEndpoint& pcEndpoint) { ChannelOpened(pcEndpoint); };
  pcServer.OnProtocolChannelClosed = [this](TqorProtocolServerEndpoint& pcEndpoint) { ChannelClosed(pcEndpoint); };
}

// Only the first call acts; later calls, including the destructor's, return at once. The peer list
// is copied under the lock, and the channels are closed outside it.
void TqorSessionHost::Stop() {
  std::vector<TqorPeerPtr> lPeers;
  {
    std::lock_guard lLock(ccLock);
    if (cbStopping) return;
    cbStopping = true;
    lPeers = ccPeers;
  }
  // Wakes the WaitForUser callers so that they see cbStopping and return false.
  ccRegistered.notify_all();
  // Closing ends every request that waits for a client, so that the threads
  // below and the callers' threads come back at once.
  for (const TqorPeerPtr& lPeer : lPeers) lPeer->ccChannel.Close();
  if (ccAliveChecker) ccAliveChecker->Stop();
  ccSweeper->Stop();
}

void TqorSessionHost::ChannelOpened(TqorProtocolServerEndpoint& pcEndpoint) {
  TqorTransferLimits lLimits;
  lLimits.cdtIdle = std::chrono::seconds(ccOptions.clUploadIdleSeconds);
  lLimits.clMaxRunning = ccOptions.clMaxUploadsPerChannel;
  auto lPeer = std::make_shared<TqorPeer>(pcEndpoint, UploadFolder(), lLimits);
  {
    std::lock_guard lLock(ccLock);
    // A channel that opens while the host is stopping gets no peer and no command handler.
    if (cbStopping) return;
    ccPeers.push_back(lPeer);
  }
  // The handler holds a shared reference to the peer. The peer therefore lives as long as the
  // endpoint keeps the handler, even after ChannelClosed has removed it from ccPeers.
  pcEndpoint.OnCommand = [this, lPeer](TqorProtocolServerEndpoint&, const TqorCommandPtr& pcCommand) {
    HandleRequest(lPeer, pcCommand);
  };
}

void TqorSessionHost::ChannelClosed(TqorProtocolServerEndpoint& pcEndpoint) {
  TqorPeerPtr lPeer;
  std::string lMail;
  {
    std::lock_guard lLock(ccLock);
    const auto lFound = std::find_if(ccPeers.begin(), ccPeers.end(),
                                     [&](const TqorPeerPtr& p) { return p->ccEndpoint == &pcEndpoint; });
    // A channel that opened during Stop was never listed, so it ends here.
    if (lFound == ccPeers.end()) return;
    lPeer = *lFound;
    lMail = lPeer->ctMail;
    ccPeers.erase(lFound);
  }
  lPeer->ccChannel.Close();
  lPeer->ccUploads.Clear();
  // Only a channel that had registered a mail reports "closed".
  if (!lMail.empty()) Emit("closed", lMail, nlohmann::ordered_json::object());
}

std::string TqorSessionHost::MailOf(const TqorPeer& pcPeer) const {
  std::lock_guard lLock(ccLock);
  return pcPeer.ctMail;
}

// "event" and "user" come first, then the given fields. A given field named "event" or "user"
// overwrites them.
void TqorSessionHost::Emit(const std::string& ptEvent, const std::string& ptUser,
                           const nlohmann::ordered_json& pcFields) const {
  nlohmann::ordered_json lLine = nlohmann::ordered_json::object();
  lLine["event"] = ptEvent;
  lLine["user"] = ptUser;
  for (const auto& [lKey, lValue] : pcFields.items()) lLine[lKey] = lValue;
  // The line is built outside the event lock. The replace handler keeps invalid UTF-8 in a mail or
  // file info from making dump throw.
  const std::string lText = lLine.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard lLock(ccEventLock);
  // Handlers never run at the same time, so one slow handler holds up every thread that emits.
  if (OnEvent) OnEvent(lText);
}

// Works on a copy of the peer list, so ccLock is not held while uploads are dropped or events are
// emitted.
void TqorSessionHost::DropIdleUploads() {
  std::vector<TqorPeerPtr> lPeers;
  {
    std::lock_guard lLock(ccLock);
    lPeers = ccPeers;
  }
  for (const TqorPeerPtr& lPeer : lPeers) {
    for (const TqorDroppedUpload& lDropped : lPeer->ccUploads.DropIdle()) {
      // MailOf reads under the lock again, since the mail may have changed after the copy.
      Emit("upload_dropped", MailOf(*lPeer),
           {{"info", lDropped.ctInfo}, {"handle", lDropped.clHandle}, {"reason", lDropped.ctReason}});
    }
  }
}

// Only peers with a registered mail are checked, one thread each. The call returns once every
// check has finished, so one round lasts as long as its slowest check.
void TqorSessionHost::CheckAllAlive() {
  std::vector<TqorPeerPtr> lPeers;
  {
    std::lock_guard lLock(ccLock);
    std::copy_if(ccPeers.begin(), ccPeers.end(), std::back_inserter(lPeers),
                 [](const TqorPeerPtr& p) { return !p->ctMail.empty(); });
  }
  // All at once: one client that does not answer must not hold up the others.
  std::vector<std::thread> lChecks;
  for (const TqorPeerPtr& lPeer : lPeers) {
    lChecks.emplace_back([this, lPeer] {
      const bool lAlive = CheckPeer(*lPeer);
      Emit("check_alive", MailOf(*lPeer), {{"alive", lAlive}});
    });
  }
  for (std::thread& lCheck : lChecks) lCheck.join();
}

TqorUsersOutcome TqorSessionHost::Users() const {
  TqorUsersOutcome lOutcome("users", "");
  // A set sorts the mails and drops duplicates, since one mail may have registered on several
  // channels.
  std::set<std::string> lMails;
  {
    std::lock_guard lLock(ccLock);
    for (const TqorPeerPtr& lPeer : ccPeers) {
      if (!lPeer->ctMail.empty()) lMails.insert(lPeer->ctMail);
    }
  }
  lOutcome.ccUsers.assign(lMails.begin(), lMails.end());
  lOutcome.cbOk = true;
  return lOutcome;
}

bool TqorSessionHost::WaitForUser(const std::string& ptMail, std::chrono::milliseconds plWait) const {
  const std::string lWanted = AsciiLower(ptMail);
  std::unique_lock lLock(ccLock);
  // The predicate compares mails regardless of ASCII case and is also met by stopping. The
  // trailing !cbStopping turns that case into false.
  return ccRegistered.wait_for(lLock, plWait, [&] {
    return cbStopping || std::any_of(ccPeers.begin(), ccPeers.end(),
                                     [&](const TqorPeerPtr& p) { return AsciiLower(p->ctMail) == lWanted; });
  }) && !cbStopping;
}

TqorSessionMisbehaviour TqorSessionHost::Misbehaviour() const {
  std::lock_guard lLock(ccLock);
  return ccMisbehaviour;
}

void TqorSessionHost::SetMisbehaviour(TqorSessionMisbehaviour pcSwitches) {
  std::lock_guard lLock(ccLock);
  ccMisbehaviour = std::move(pcSwitches);
  // Under the lock, so that two callers leave host and server agreeing.
  if (ccServer != nullptr) ccServer->SetBannerDelay(std::chrono::seconds(ccMisbehaviour.clBannerDelaySeconds));
}

// Of several channels with the same mail, the one with the highest clRegistration wins. For
// example, registrations 3 for "a@x" and 7 for "A@X" pick 7.
TqorSessionHost::TqorPeerPtr TqorSessionHost::Begin(TqorSessionOutcome& pcOutcome, const std::string& ptMail) const {
  const std::string lWanted = AsciiLower(ptMail);
  TqorPeerPtr lLatest;
  {
    std::lock_guard lLock(ccLock);
    if (cbStopping) {
      pcOutcome.Fail("the server is stopping");
      return nullptr;
    }
    for (const TqorPeerPtr& lPeer : ccPeers) {
      if (lPeer->ctMail.empty() || AsciiLower(lPeer->ctMail) != lWanted) continue;
      if (!lLatest || lPeer->clRegistration > lLatest->clRegistration) lLatest = lPeer;
    }
  }
  if (!lLatest) {
    pcOutcome.Fail("user not connected");
  } else if (lLatest->ccChannel.OnIoThread()) {
    pcOutcome.Fail("called on the connection's own thread, where no answer can be read");
    lLatest.reset();
  }
  return lLatest;
}

bool TqorSessionHost::Ask(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand, int plTimeoutSeconds,
                          TqorSessionOutcome& pcOutcome) {
  // A timeout below 1 s is raised to 1, so 0 or a negative option still waits one second. The
  // failure text reports the timeout the command actually carries.
  pcCommand->SetTimeout(std::max(plTimeoutSeconds, 1));
  switch (pcPeer.ccChannel.Request(pcCommand)) {
    case TqorHostChannel::rrAnswered:
      return true;
    case TqorHostChannel::rrNoAnswer:
      pcOutcome.Fail("no answer from the client within " + std::to_string(pcCommand->Timeout()) + " s");
      return false;
    case TqorHostChannel::rrGone:
      pcOutcome.Fail("user not connected");
      return false;
    case TqorHostChannel::rrWrongThread:
      pcOutcome.Fail("called on the connection's own thread, where no answer can be read");
      return false;
  }
  // Reached only for a result outside the four handled values.
  return false;
}
