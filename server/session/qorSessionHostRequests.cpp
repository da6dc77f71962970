// The session host's answers to what the client asks, on the connection's
// I/O thread: nothing here waits for the client.
#include "qorSessionHost.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "qorCodePage.h"
#include "qorProtocolCommands.h"
#include "qorSessionHostPeer.h"

// Runs on the channel's I/O thread for each client request; the silent-command list and the
// channel's mail are copied under ccLock, so Emit and the handlers run without holding it.
void TqorSessionHost::HandleRequest(const TqorPeerPtr& pcPeer, const TqorCommandPtr& pcCommand) {
  bool lSilent;
  std::string lMail;
  {
    std::lock_guard lLock(ccLock);
    // Once the host is stopping, a request gets neither an answer nor an event.
    if (cbStopping) return;
    const std::vector<int>& lIds = ccMisbehaviour.ccSilentCommands;
    // Commands in the misbehaviour settings are reported as "unanswered" and get no reply, the
    // same silence an unknown command meets.
    lSilent = std::find(lIds.begin(), lIds.end(), pcCommand->Command()) != lIds.end();
    lMail = pcPeer->ctMail;
  }
  if (lSilent) {
    Emit("unanswered", lMail, {{"command", pcCommand->Command()}});
    return;
  }
  switch (pcCommand->Command()) {
    case ciRegister:
      HandleRegister(*pcPeer, pcCommand);
      break;
    case ciCheckAlive:
      AnswerBoolean(*pcPeer, pcCommand, true);
      break;
    case ciDocumentChunk:
      HandleUpload(*pcPeer, pcCommand);
      break;
    case ciTerminate:
      Emit("client_terminate", lMail, nlohmann::ordered_json::object());
      AnswerBoolean(*pcPeer, pcCommand, true);
      break;
    case ciScannerProfiles:
      HandleProfiles(*pcPeer, pcCommand);
      break;
    default:
      // Requests this server does not know stay unanswered, as without a host.
      break;
  }
}

// Only queues the answer for the channel's writer thread and returns; when the channel is closed
// or its queue is over its limit, the answer is dropped without notice.
void TqorSessionHost::AnswerBoolean(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand, bool pbValue) {
  SetBooleanAnswer(*pcCommand, pbValue);
  pcPeer.ccChannel.Answer(pcCommand);
}

void TqorSessionHost::HandleRegister(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand) {
  const std::optional<TqorRegisterRequest> lRequest = ReadRegisterRequest(*pcCommand);
  const std::string lMail = lRequest ? AnsiToUtf8(lRequest->ctMail) : std::string();
  const std::string lSession = lRequest ? AnsiToUtf8(lRequest->ctSessionID) : std::string();
  const TqorUserConfig* lUser = ccConfig.FindUser(lMail);

  std::string lRefusal;
  // The first failing check names the reason, so a malformed request is reported as such even when
  // refusals are forced.
  if (!lRequest) {
    lRefusal = "malformed request";
  } else if (Misbehaviour().cbRefuseRegistration) {
    lRefusal = "refused on purpose";
  } else if (lUser == nullptr) {
    lRefusal = "unknown user";
  } else if (AnsiToUtf8(lRequest->ctPassword) != lUser->ctPassword) {
    lRefusal = "wrong password";
  }
  if (!lRefusal.empty()) {
    {
      // A channel that fails to register is nobody's any more.
      std::lock_guard lLock(ccLock);
      pcPeer.ctMail.clear();
      pcPeer.clRegistration = 0;
    }
    Emit("registration_refused", lMail, {{"reason", lRefusal}});
    AnswerBoolean(pcPeer, pcCommand, false);
    return;
  }

  {
    std::lock_guard lLock(ccLock);
    // The configuration's spelling is stored, not the client's, and each success takes the next
    // number, so of two channels with one mail the later holds the higher number.
    pcPeer.ctMail = lUser->ctMail;
    pcPeer.clRegistration = ++clRegistrations;
  }
  // Notified after the lock is released, so woken waiters can take ccLock at once and see the new
  // mail.
  ccRegistered.notify_all();
  SetRegisterAnswer(*pcCommand, {Utf8ToAnsi(lUser->ctTunnelHost), lUser->clTunnelPort,
                                  static_cast<std::uint8_t>(lUser->ceMode), Utf8ToAnsi(lUser->ctRemoteLogin),
                                  Utf8ToAnsi(lUser->ctStartCommand)});
  pcPeer.ccChannel.Answer(pcCommand);
  Emit("registered", lUser->ctMail, {{"session", lSession}});
}

void TqorSessionHost::HandleProfiles(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand) {
  // When no configured user matches the channel's mail, the answer is false instead of a profile
  // list.
  const TqorUserConfig* lUser = ccConfig.FindUser(MailOf(pcPeer));
  if (lUser == nullptr) {
    AnswerBoolean(pcPeer, pcCommand, false);
    return;
  }
  std::vector<std::string> lProfiles;
  // Profile names go out in the client's code page, like the texts of the register answer.
  for (const std::string& lProfile : lUser->ccScannerProfiles) lProfiles.push_back(Utf8ToAnsi(lProfile));
  SetScannerProfilesAnswer(*pcCommand, lProfiles);
  pcPeer.ccChannel.Answer(pcCommand);
}

void TqorSessionHost::HandleUpload(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand) {
  const std::optional<TqorDocumentChunk> lChunk = ReadDocumentChunk(*pcCommand);
  const std::string lMail = MailOf(pcPeer);
  const std::string lInfo = lChunk ? AnsiToUtf8(lChunk->ctFileInfo) : std::string();

  TqorUploadStep lStep;
  // Unregistered channels and malformed chunks never reach the assembler; their drop record
  // carries handle 0 and whatever file info was read.
  if (lMail.empty()) {
    lStep.ccDropped = TqorDroppedUpload{0, lInfo, "the channel has not registered"};
  } else if (!lChunk) {
    lStep.ccDropped = TqorDroppedUpload{0, lInfo, "malformed chunk"};
  } else {
    lStep = pcPeer.ccUploads.Take(lChunk->clTotal, lChunk->clHandle, lChunk->ccChunk, lInfo);
  }

  // The client is answered before any event; stored and dropped are checked separately, so one
  // chunk can yield both events.
  SetDocumentChunkAnswer(*pcCommand, lStep.cbAccepted, lStep.clHandle);
  pcPeer.ccChannel.Answer(pcCommand);

  if (lStep.ccStored) {
    Emit("upload", lMail,
         {{"info", lStep.ccStored->ctInfo},
          {"size", lStep.ccStored->clSize},
          {"file", lStep.ccStored->ctFile.string()}});
  }
  if (lStep.ccDropped) {
    Emit("upload_dropped", lMail,
         {{"info", lStep.ccDropped->ctInfo},
          {"handle", lStep.ccDropped->clHandle},
          {"reason", lStep.ccDropped->ctReason}});
  }
}
