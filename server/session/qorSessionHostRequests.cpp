// The session host's answers to what the client asks, on the connection's
// I/O thread: nothing here waits for the client.
#include "qorSessionHost.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "qorCodePage.h"
#include "qorProtocolCommand.h"
#include "qorSessionHostPeer.h"

namespace {

enum TqorClientRequest : std::uint8_t {
  crRegister = 10,
  crAlive = 30,
  crUpload = 31,
  crClientTerminate = 32,
  crScannerProfiles = 33,
};

const std::string* TextAt(const TqorBaseProtocolCommand& pcCommand, int plIndex) {
  const auto* lParam = pcCommand.ParamAs<TqorProtocolStringParam>(plIndex);
  return lParam != nullptr ? &lParam->Value() : nullptr;
}

}  // namespace

void TqorSessionHost::HandleRequest(const TqorPeerPtr& pcPeer, const TqorCommandPtr& pcCommand) {
  bool lSilent;
  std::string lMail;
  {
    std::lock_guard lLock(ccLock);
    if (cbStopping) return;
    const std::vector<int>& lIds = ccMisbehaviour.ccSilentCommands;
    lSilent = std::find(lIds.begin(), lIds.end(), pcCommand->Command()) != lIds.end();
    lMail = pcPeer->ctMail;
  }
  if (lSilent) {
    Emit("unanswered", lMail, {{"command", pcCommand->Command()}});
    return;
  }
  switch (pcCommand->Command()) {
    case crRegister:
      HandleRegister(*pcPeer, pcCommand);
      break;
    case crAlive:
      AnswerBoolean(*pcPeer, pcCommand, true);
      break;
    case crUpload:
      HandleUpload(*pcPeer, pcCommand);
      break;
    case crClientTerminate:
      Emit("client_terminate", lMail, nlohmann::ordered_json::object());
      AnswerBoolean(*pcPeer, pcCommand, true);
      break;
    case crScannerProfiles:
      HandleProfiles(*pcPeer, pcCommand);
      break;
    default:
      // Requests this server does not know stay unanswered, as without a host.
      break;
  }
}

void TqorSessionHost::AnswerBoolean(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand, bool pbValue) {
  pcCommand->ClearParams();
  pcCommand->Add<TqorProtocolBooleanParam>(pbValue);
  pcPeer.ccChannel.Answer(pcCommand);
}

void TqorSessionHost::HandleRegister(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand) {
  const std::string* lMailText = TextAt(*pcCommand, 0);
  const std::string* lPassword = TextAt(*pcCommand, 1);
  const std::string* lSessionText = TextAt(*pcCommand, 2);
  // Copies: the parameters go when the answer is made.
  const std::string lMail = lMailText != nullptr ? AnsiToUtf8(*lMailText) : std::string();
  const std::string lSession = lSessionText != nullptr ? AnsiToUtf8(*lSessionText) : std::string();
  const TqorUserConfig* lUser = ccConfig.FindUser(lMail);

  std::string lRefusal;
  if (lMailText == nullptr || lPassword == nullptr) {
    lRefusal = "malformed request";
  } else if (Misbehaviour().cbRefuseRegistration) {
    lRefusal = "refused on purpose";
  } else if (lUser == nullptr) {
    lRefusal = "unknown user";
  } else if (AnsiToUtf8(*lPassword) != lUser->ctPassword) {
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
    pcPeer.ctMail = lUser->ctMail;
    pcPeer.clRegistration = ++clRegistrations;
  }
  ccRegistered.notify_all();
  pcCommand->ClearParams();
  pcCommand->Add<TqorProtocolBooleanParam>(true);
  pcCommand->Add<TqorProtocolStringParam>(Utf8ToAnsi(lUser->ctTunnelHost));
  pcCommand->Add<TqorProtocolIntegerParam>(lUser->clTunnelPort);
  pcCommand->Add<TqorProtocolByteParam>(static_cast<std::uint8_t>(lUser->ceMode));
  pcCommand->Add<TqorProtocolStringParam>(Utf8ToAnsi(lUser->ctRemoteLogin));
  pcCommand->Add<TqorProtocolStringParam>(Utf8ToAnsi(lUser->ctStartCommand));
  pcPeer.ccChannel.Answer(pcCommand);
  Emit("registered", lUser->ctMail, {{"session", lSession}});
}

void TqorSessionHost::HandleProfiles(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand) {
  const TqorUserConfig* lUser = ccConfig.FindUser(MailOf(pcPeer));
  if (lUser == nullptr) {
    AnswerBoolean(pcPeer, pcCommand, false);
    return;
  }
  pcCommand->ClearParams();
  pcCommand->Add<TqorProtocolBooleanParam>(true);
  for (const std::string& lProfile : lUser->ccScannerProfiles) {
    pcCommand->Add<TqorProtocolStringParam>(Utf8ToAnsi(lProfile));
  }
  pcPeer.ccChannel.Answer(pcCommand);
}

void TqorSessionHost::HandleUpload(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand) {
  const auto* lTotal = pcCommand->ParamAs<TqorProtocolIntegerParam>(0);
  const auto* lHandle = pcCommand->ParamAs<TqorProtocolIntegerParam>(1);
  const auto* lChunk = pcCommand->ParamAs<TqorProtocolStreamParam>(2);
  const std::string* lInfoText = TextAt(*pcCommand, 3);
  const std::string lMail = MailOf(pcPeer);
  const std::string lInfo = lInfoText != nullptr ? AnsiToUtf8(*lInfoText) : std::string();

  TqorUploadStep lStep;
  if (lMail.empty()) {
    lStep.ccDropped = TqorDroppedUpload{0, lInfo, "the channel has not registered"};
  } else if (lTotal == nullptr || lHandle == nullptr || lChunk == nullptr || lInfoText == nullptr) {
    lStep.ccDropped = TqorDroppedUpload{0, lInfo, "malformed chunk"};
  } else {
    lStep = pcPeer.ccUploads.Take(lTotal->Value(), lHandle->Value(), lChunk->Value(), lInfo);
  }

  pcCommand->ClearParams();
  pcCommand->Add<TqorProtocolBooleanParam>(lStep.cbAccepted);
  pcCommand->Add<TqorProtocolIntegerParam>(lStep.clHandle);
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
