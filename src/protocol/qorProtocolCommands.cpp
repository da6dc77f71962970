/*
 * Builds and reads the parameters of each session command by position. Each Make function creates
 * an outgoing command and appends its parameters in a fixed order. Each Read function looks them
 * up at the same indices through typed lookups, which yield null for a missing index or for a
 * parameter of another kind. Each Set...Answer clears a received request and writes the answer's
 * parameters in its place. Most answers start with a Boolean at index 0, so their readers take
 * further values from index 1; the challenge answer starts with its text instead.
 */
#include "qorProtocolCommands.h"

#include <memory>

namespace {

// The pointer refers to the parameter inside the command, so the readers copy the text into their
// result structs before returning.
const std::string* TextAt(const TqorBaseProtocolCommand& pcCommand, int plIndex) {
  const auto* lParam = pcCommand.ParamAs<TqorProtocolStringParam>(plIndex);
  return lParam != nullptr ? &lParam->Value() : nullptr;
}

std::optional<std::int32_t> IntegerAt(const TqorBaseProtocolCommand& pcCommand, int plIndex) {
  const auto* lParam = pcCommand.ParamAs<TqorProtocolIntegerParam>(plIndex);
  return lParam != nullptr ? std::optional<std::int32_t>(lParam->Value()) : std::nullopt;
}

const QByteArray* StreamAt(const TqorBaseProtocolCommand& pcCommand, int plIndex) {
  const auto* lParam = pcCommand.ParamAs<TqorProtocolStreamParam>(plIndex);
  return lParam != nullptr ? &lParam->Value() : nullptr;
}

}  // namespace

// The prefix match is case-sensitive; for "SAVE=a.txt" with prefix "SAVE=" the result is "a.txt",
// for "save=a.txt" it is nullopt, and an info equal to the prefix gives an empty string.
std::optional<QString> FileInfoPath(const QString& ptInfo, std::string_view ptPrefix) {
  const QString lPrefix = QString::fromLatin1(ptPrefix.data(), static_cast<qsizetype>(ptPrefix.size()));
  if (!ptInfo.startsWith(lPrefix)) return std::nullopt;
  return ptInfo.mid(lPrefix.size());
}

// ---- any command ------------------------------------------------------------------

TqorCommandPtr MakeCommand(TqorCommandId peCommand) { return std::make_shared<TqorProtocolCommand>(peCommand); }

void SetBooleanAnswer(TqorBaseProtocolCommand& pcCommand, bool pbValue) {
  // Clearing first puts the Boolean at index 0, where the answer readers look; the request's own
  // parameters are gone afterwards.
  pcCommand.ClearParams();
  pcCommand.Add<TqorProtocolBooleanParam>(pbValue);
}

std::optional<bool> ReadBooleanAnswer(const TqorBaseProtocolCommand& pcAnswer) {
  // nullopt when index 0 is missing or holds another kind; callers using value_or(false) treat
  // that the same as a refusal.
  const auto* lValue = pcAnswer.ParamAs<TqorProtocolBooleanParam>(0);
  return lValue != nullptr ? std::optional<bool>(lValue->Value()) : std::nullopt;
}

// ---- 10 ---------------------------------------------------------------------------

TqorCommandPtr MakeRegisterCommand(const TqorRegisterRequest& pcRequest) {
  TqorCommandPtr lCommand = MakeCommand(ciRegister);
  // Mail, password and session id go at indices 0 to 2, the positions ReadRegisterRequest reads.
  lCommand->Add<TqorProtocolStringParam>(pcRequest.ctMail);
  lCommand->Add<TqorProtocolStringParam>(pcRequest.ctPassword);
  lCommand->Add<TqorProtocolStringParam>(pcRequest.ctSessionID);
  return lCommand;
}

std::optional<TqorRegisterRequest> ReadRegisterRequest(const TqorBaseProtocolCommand& pcCommand) {
  const std::string* lMail = TextAt(pcCommand, 0);
  const std::string* lPassword = TextAt(pcCommand, 1);
  const std::string* lSession = TextAt(pcCommand, 2);
  // Only mail and password are required; a session id that is missing or of another kind becomes
  // an empty string.
  if (lMail == nullptr || lPassword == nullptr) return std::nullopt;
  return TqorRegisterRequest{*lMail, *lPassword, lSession != nullptr ? *lSession : std::string()};
}

void SetRegisterAnswer(TqorBaseProtocolCommand& pcCommand, const TqorRegisterAnswer& pcAnswer) {
  // Boolean true at 0, then host, port, mode, login and start command at 1 to 5, the indices
  // ReadRegisterAnswer checks.
  SetBooleanAnswer(pcCommand, true);
  pcCommand.Add<TqorProtocolStringParam>(pcAnswer.ctTunnelHost);
  pcCommand.Add<TqorProtocolIntegerParam>(pcAnswer.clTunnelPort);
  pcCommand.Add<TqorProtocolByteParam>(pcAnswer.coMode);
  pcCommand.Add<TqorProtocolStringParam>(pcAnswer.ctLogin);
  pcCommand.Add<TqorProtocolStringParam>(pcAnswer.ctStartCommand);
}

std::optional<TqorRegisterAnswer> ReadRegisterAnswer(const TqorBaseProtocolCommand& pcAnswer) {
  // A refusal and an answer without the Boolean both give nullopt here, so callers cannot tell
  // them apart.
  if (!ReadBooleanAnswer(pcAnswer).value_or(false)) return std::nullopt;
  const std::string* lHost = TextAt(pcAnswer, 1);
  const std::optional<std::int32_t> lPort = IntegerAt(pcAnswer, 2);
  const auto* lMode = pcAnswer.ParamAs<TqorProtocolByteParam>(3);
  const std::string* lLogin = TextAt(pcAnswer, 4);
  const std::string* lStart = TextAt(pcAnswer, 5);
  // All five tunnel values are required; if any one is missing or of another kind, the whole
  // answer is discarded even though the Boolean said yes.
  if (lHost == nullptr || !lPort || lMode == nullptr || lLogin == nullptr || lStart == nullptr) return std::nullopt;
  return TqorRegisterAnswer{*lHost, *lPort, lMode->Value(), *lLogin, *lStart};
}

// ---- 31 ---------------------------------------------------------------------------

TqorCommandPtr MakeDocumentChunkCommand(const TqorDocumentChunk& pcChunk) {
  TqorCommandPtr lCommand = MakeCommand(ciDocumentChunk);
  // Total, handle, stream and file info go at positions 0 to 3, the order ReadDocumentChunk reads
  // them back in.
  lCommand->Add<TqorProtocolIntegerParam>(pcChunk.clTotal);
  lCommand->Add<TqorProtocolIntegerParam>(pcChunk.clHandle);
  lCommand->Add<TqorProtocolStreamParam>(pcChunk.ccChunk);
  lCommand->Add<TqorProtocolStringParam>(pcChunk.ctFileInfo);
  return lCommand;
}

std::optional<TqorDocumentChunk> ReadDocumentChunk(const TqorBaseProtocolCommand& pcCommand) {
  const std::optional<std::int32_t> lTotal = IntegerAt(pcCommand, 0);
  const std::optional<std::int32_t> lHandle = IntegerAt(pcCommand, 1);
  const QByteArray* lChunk = StreamAt(pcCommand, 2);
  const std::string* lInfo = TextAt(pcCommand, 3);
  // All four parameters are required, so even an empty file info must be present as a string
  // parameter.
  if (!lTotal || !lHandle || lChunk == nullptr || lInfo == nullptr) return std::nullopt;
  return TqorDocumentChunk{*lTotal, *lHandle, *lChunk, *lInfo};
}

void SetDocumentChunkAnswer(TqorBaseProtocolCommand& pcCommand, bool pbAccepted, std::int32_t plHandle) {
  // Boolean at 0 and handle at 1; the other overload adds the file info at 2, which
  // ReadDocumentChunkAnswer takes only when it is present.
  SetBooleanAnswer(pcCommand, pbAccepted);
  pcCommand.Add<TqorProtocolIntegerParam>(plHandle);
}

void SetDocumentChunkAnswer(TqorBaseProtocolCommand& pcCommand, bool pbAccepted, std::int32_t plHandle,
                            const std::string& ptFileInfo) {
  SetDocumentChunkAnswer(pcCommand, pbAccepted, plHandle);
  pcCommand.Add<TqorProtocolStringParam>(ptFileInfo);
}

std::optional<TqorDocumentChunkAnswer> ReadDocumentChunkAnswer(const TqorBaseProtocolCommand& pcAnswer) {
  const std::optional<bool> lAccepted = ReadBooleanAnswer(pcAnswer);
  // Only the Boolean is required; handle and file info stay unset when missing, so a bare false
  // still reads as a refusal.
  if (!lAccepted) return std::nullopt;
  TqorDocumentChunkAnswer lAnswer;
  lAnswer.cbAccepted = *lAccepted;
  lAnswer.clHandle = IntegerAt(pcAnswer, 1);
  if (const std::string* lInfo = TextAt(pcAnswer, 2)) lAnswer.ctFileInfo = *lInfo;
  return lAnswer;
}

// ---- 33 ---------------------------------------------------------------------------

void SetScannerProfilesAnswer(TqorBaseProtocolCommand& pcCommand, const std::vector<std::string>& pcProfiles) {
  SetBooleanAnswer(pcCommand, true);
  // An empty profile list sends Boolean true alone, which reads back as an empty vector, distinct
  // from a refusal.
  for (const std::string& lProfile : pcProfiles) pcCommand.Add<TqorProtocolStringParam>(lProfile);
}

std::optional<std::vector<std::string>> ReadScannerProfilesAnswer(const TqorBaseProtocolCommand& pcAnswer) {
  if (!ReadBooleanAnswer(pcAnswer).value_or(false)) return std::nullopt;
  std::vector<std::string> lProfiles;
  // Starts at index 1 to skip the Boolean; non-string parameters are dropped, so the list may hold
  // fewer than ParamCount minus one names.
  for (int lIndex = 1; lIndex < pcAnswer.ParamCount(); ++lIndex) {
    if (const std::string* lName = TextAt(pcAnswer, lIndex)) lProfiles.push_back(*lName);
  }
  return lProfiles;
}

// ---- 34 ---------------------------------------------------------------------------

TqorCommandPtr MakeOpenURLCommand(const std::string& ptURL) {
  TqorCommandPtr lCommand = MakeCommand(ciOpenURL);
  lCommand->Add<TqorProtocolStringParam>(ptURL);
  return lCommand;
}

std::optional<std::string> ReadOpenURLRequest(const TqorBaseProtocolCommand& pcCommand) {
  const std::string* lURL = TextAt(pcCommand, 0);
  return lURL != nullptr ? std::optional<std::string>(*lURL) : std::nullopt;
}

// ---- 35, 36 -----------------------------------------------------------------------

TqorCommandPtr MakeFileNameCommand(TqorFileRequestType peType, const TqorFileNameRequest& pcRequest) {
  // Any type other than ifrLoad, ifrSave included, selects command 36.
  TqorCommandPtr lCommand = MakeCommand(peType == ifrLoad ? ciLoadFileName : ciSaveFileName);
  lCommand->Add<TqorProtocolStringParam>(pcRequest.ctFilter);
  lCommand->Add<TqorProtocolStringParam>(pcRequest.ctDefaultExtension);
  return lCommand;
}

std::optional<TqorFileNameRequest> ReadFileNameRequest(const TqorBaseProtocolCommand& pcCommand) {
  const std::string* lFilter = TextAt(pcCommand, 0);
  const std::string* lDefault = TextAt(pcCommand, 1);
  if (lFilter == nullptr || lDefault == nullptr) return std::nullopt;
  return TqorFileNameRequest{*lFilter, *lDefault};
}

void SetFileNameAnswer(TqorBaseProtocolCommand& pcCommand, const std::optional<std::string>& ptFileName) {
  // A chosen name sends true with the name at 1, and nullopt sends false alone; a chosen empty
  // string still sends true plus an empty name.
  SetBooleanAnswer(pcCommand, ptFileName.has_value());
  if (ptFileName) pcCommand.Add<TqorProtocolStringParam>(*ptFileName);
}

std::optional<TqorFileNameAnswer> ReadFileNameAnswer(const TqorBaseProtocolCommand& pcAnswer) {
  const std::optional<bool> lChosen = ReadBooleanAnswer(pcAnswer);
  if (!lChosen) return std::nullopt;
  // A false Boolean means cancelled: the answer has cbChosen false and an empty name, and any
  // further parameters are ignored.
  if (!*lChosen) return TqorFileNameAnswer{};
  const std::string* lName = TextAt(pcAnswer, 1);
  // True without a name string is malformed and gives nullopt, not a cancel.
  if (lName == nullptr) return std::nullopt;
  return TqorFileNameAnswer{true, *lName};
}

// ---- 37 ---------------------------------------------------------------------------

TqorCommandPtr MakeLoadFileCommand(const TqorLoadFileRequest& pcRequest) {
  TqorCommandPtr lCommand = MakeCommand(ciLoadFile);
  // The file info comes first here, unlike a document chunk, where it comes last.
  lCommand->Add<TqorProtocolStringParam>(pcRequest.ctFileInfo);
  lCommand->Add<TqorProtocolIntegerParam>(pcRequest.clHandle);
  return lCommand;
}

std::optional<TqorLoadFileRequest> ReadLoadFileRequest(const TqorBaseProtocolCommand& pcCommand) {
  const std::string* lInfo = TextAt(pcCommand, 0);
  const std::optional<std::int32_t> lHandle = IntegerAt(pcCommand, 1);
  if (lInfo == nullptr || !lHandle) return std::nullopt;
  return TqorLoadFileRequest{*lInfo, *lHandle};
}

void SetLoadFileAnswer(TqorBaseProtocolCommand& pcCommand, const std::optional<TqorLoadFileChunk>& pcChunk) {
  // The Boolean is true even without a chunk; only the absence of handle, total and stream tells
  // the puller that no transfer runs under its handle.
  SetBooleanAnswer(pcCommand, true);
  if (!pcChunk) return;
  // Handle comes before total, the reverse of a document chunk, and ReadLoadFileAnswer reads them
  // in this order.
  pcCommand.Add<TqorProtocolIntegerParam>(pcChunk->clHandle);
  pcCommand.Add<TqorProtocolIntegerParam>(pcChunk->clTotal);
  pcCommand.Add<TqorProtocolStreamParam>(pcChunk->ccChunk);
}

std::optional<TqorLoadFileAnswer> ReadLoadFileAnswer(const TqorBaseProtocolCommand& pcAnswer) {
  const std::optional<bool> lAccepted = ReadBooleanAnswer(pcAnswer);
  if (!lAccepted) return std::nullopt;
  TqorLoadFileAnswer lAnswer;
  lAnswer.cbAccepted = *lAccepted;
  const std::optional<std::int32_t> lHandle = IntegerAt(pcAnswer, 1);
  const std::optional<std::int32_t> lTotal = IntegerAt(pcAnswer, 2);
  const QByteArray* lChunk = StreamAt(pcAnswer, 3);
  // All three chunk values must be present and of the right kinds; otherwise ccChunk stays empty,
  // so a partial chunk reads as no chunk.
  if (lHandle && lTotal && lChunk != nullptr) lAnswer.ccChunk = TqorLoadFileChunk{*lHandle, *lTotal, *lChunk};
  return lAnswer;
}

// ---- 100 --------------------------------------------------------------------------

TqorCommandPtr MakeChallengeCommand(const TqorChallengeRequest& pcRequest) {
  TqorCommandPtr lCommand = MakeCommand(ciChallenge);
  lCommand->Add<TqorProtocolStringParam>(pcRequest.ctCode);
  lCommand->Add<TqorProtocolStringParam>(pcRequest.ctClientVersion);
  return lCommand;
}

std::optional<TqorChallengeRequest> ReadChallengeRequest(const TqorBaseProtocolCommand& pcCommand) {
  const std::string* lCode = TextAt(pcCommand, 0);
  const std::string* lVersion = TextAt(pcCommand, 1);
  // Only the code is required; a missing version reads as an empty string.
  if (lCode == nullptr) return std::nullopt;
  return TqorChallengeRequest{*lCode, lVersion != nullptr ? *lVersion : std::string()};
}

void SetChallengeAnswer(TqorBaseProtocolCommand& pcCommand, const TqorChallengeAnswer& pcAnswer) {
  // No Boolean here: the decoded text sits at index 0, and the server version follows only when it
  // is set.
  pcCommand.ClearParams();
  pcCommand.Add<TqorProtocolStringParam>(pcAnswer.ctPlain);
  if (pcAnswer.ctServerVersion) pcCommand.Add<TqorProtocolStringParam>(*pcAnswer.ctServerVersion);
}

std::optional<TqorChallengeAnswer> ReadChallengeAnswer(const TqorBaseProtocolCommand& pcAnswer) {
  const std::string* lPlain = TextAt(pcAnswer, 0);
  if (lPlain == nullptr) return std::nullopt;
  TqorChallengeAnswer lAnswer{*lPlain, std::nullopt};
  // A version at index 1 that is missing or not a string leaves ctServerVersion as nullopt instead
  // of failing the answer.
  if (const std::string* lVersion = TextAt(pcAnswer, 1)) lAnswer.ctServerVersion = *lVersion;
  return lAnswer;
}
