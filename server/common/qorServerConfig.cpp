/*
 * Reads the JSON configuration text into the settings structures and checks every value, stopping
 * at the first problem with an EqorServerConfigError. LoadServerConfig reads the file and hands
 * its text to ParseServerConfig. ParseServerConfig parses the text and passes each known top-level
 * section to its own Read function. All of these use one TqorConfigReader, which holds the source
 * name for messages and the folder that relative paths are resolved against. Each Read function
 * starts from a default-constructed structure and passes its field values back as defaults, so an
 * absent or null key keeps them.
 */
#include "qorServerConfig.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>

namespace {

using TJson = nlohmann::json;

std::string AsciiLower(std::string_view ptText) {
  std::string lLower(ptText);
  std::transform(lLower.begin(), lLower.end(), lLower.begin(), [](char pcChar) {
    return (pcChar >= 'A' && pcChar <= 'Z') ? static_cast<char>(pcChar - 'A' + 'a') : pcChar;
  });
  return lLower;
}

// Reads values out of the parsed file, naming the place of every problem.
class TqorConfigReader {
 public:
  TqorConfigReader(std::string ptSourceName, std::filesystem::path ptBaseFolder)
      : ctSourceName(std::move(ptSourceName)), ctBaseFolder(std::move(ptBaseFolder)) {}

  // Builds "source: place: problem", or "source: problem" when the place is empty, as for a root
  // that is no JSON object; for example "cfg.json: dispatcher.cert: missing".
  [[noreturn]] void Fail(const std::string& ptPlace, const std::string& ptProblem) const {
    throw EqorServerConfigError(ctSourceName + ": " + (ptPlace.empty() ? "" : ptPlace + ": ") + ptProblem);
  }

  void RequireObject(const TJson& pcValue, const std::string& ptPlace) const {
    if (!pcValue.is_object()) Fail(ptPlace, "expected an object");
  }

  // The value under ptKey; null when it is absent or null.
  const TJson* Find(const TJson& pcObject, const char* ptKey) const {
    // A key written as null counts as absent, so "port": null takes the default just as a missing
    // "port" does.
    const auto lFound = pcObject.find(ptKey);
    return lFound == pcObject.end() || lFound->is_null() ? nullptr : &*lFound;
  }

  // With no default, an absent key fails as "missing". A present value must be a JSON string,
  // which may be empty; callers that forbid empty text check that themselves.
  std::string Text(const TJson& pcObject, const std::string& ptPlace, const char* ptKey,
                   const std::optional<std::string>& ptDefault) const {
    const TJson* lValue = Find(pcObject, ptKey);
    if (lValue == nullptr) {
      if (!ptDefault) Fail(Join(ptPlace, ptKey), "missing");
      return *ptDefault;
    }
    if (!lValue->is_string()) Fail(Join(ptPlace, ptKey), "expected a text");
    return lValue->get<std::string>();
  }

  // Tells "absent" apart from "present"; a value of the wrong type still fails through Text.
  std::optional<std::string> OptionalText(const TJson& pcObject, const std::string& ptPlace, const char* ptKey) const {
    if (Find(pcObject, ptKey) == nullptr) return std::nullopt;
    return Text(pcObject, ptPlace, ptKey, std::nullopt);
  }

  // Checks plLow..plHigh inclusive. For example "port": 70000 arrives as unsigned, is larger than
  // 65535 and fails with "expected an integer 0..65535"; "port": -1 passes the unsigned test and
  // fails the range test. A fractional number such as 8.0 fails the integer test.
  int Integer(const TJson& pcObject, const std::string& ptPlace, const char* ptKey, int plLow, int plHigh,
              std::optional<int> plDefault) const {
    const TJson* lValue = Find(pcObject, ptKey);
    const std::string lPlace = Join(ptPlace, ptKey);
    if (lValue == nullptr) {
      if (!plDefault) Fail(lPlace, "missing");
      return *plDefault;
    }
    const std::string lExpected = "expected an integer " + std::to_string(plLow) + ".." + std::to_string(plHigh);
    if (!lValue->is_number_integer()) Fail(lPlace, lExpected);
    // The parser keeps non-negative numbers unsigned; one beyond int64 is
    // out of range anyway.
    if (lValue->is_number_unsigned() && lValue->get<std::uint64_t>() > static_cast<std::uint64_t>(plHigh)) {
      Fail(lPlace, lExpected);
    }
    const std::int64_t lNumber = lValue->get<std::int64_t>();
    if (lNumber < plLow || lNumber > plHigh) Fail(lPlace, lExpected);
    return static_cast<int>(lNumber);
  }

  // A required key that is absent fails as "missing". An optional one that is absent yields an
  // empty path, which callers read as "not named". An empty string fails in both cases, so an
  // empty result always means absent.
  std::filesystem::path Path(const TJson& pcObject, const std::string& ptPlace, const char* ptKey,
                             bool pbRequired) const {
    const std::optional<std::string> lText =
        pbRequired ? Text(pcObject, ptPlace, ptKey, std::nullopt) : OptionalText(pcObject, ptPlace, ptKey);
    if (!lText) return {};
    if (lText->empty()) Fail(Join(ptPlace, ptKey), "empty path");
    return Resolve(*lText);
  }

  std::filesystem::path Resolve(const std::string& ptPath) const {
    const std::filesystem::path lPath(ptPath);
    // An absolute path is returned unchanged. A relative one is joined to the configuration's
    // folder and normalised, so base /srv/qor with "../keys/server.key" gives
    // /srv/keys/server.key.
    return lPath.is_absolute() ? lPath : (ctBaseFolder / lPath).lexically_normal();
  }

  // An absent list gives an empty vector. One element that is no string rejects the whole list;
  // duplicates and empty texts are kept.
  std::vector<std::string> TextList(const TJson& pcObject, const std::string& ptPlace, const char* ptKey) const {
    const TJson* lValue = Find(pcObject, ptKey);
    if (lValue == nullptr) return {};
    const std::string lPlace = Join(ptPlace, ptKey);
    if (!lValue->is_array()) Fail(lPlace, "expected a list of texts");
    std::vector<std::string> lTexts;
    for (const TJson& lItem : *lValue) {
      if (!lItem.is_string()) Fail(lPlace, "expected a list of texts");
      lTexts.push_back(lItem.get<std::string>());
    }
    return lTexts;
  }

  // Makes the dotted JSON path used in messages: ("", "users") gives "users", ("dispatcher",
  // "cert") gives "dispatcher.cert".
  static std::string Join(const std::string& ptPlace, const char* ptKey) {
    return ptPlace.empty() ? std::string(ptKey) : ptPlace + "." + ptKey;
  }

 private:
  // Prefix of every error message; the path as given to LoadServerConfig.
  std::string ctSourceName;
  // Absolute folder of the configuration file when it comes through LoadServerConfig.
  std::filesystem::path ctBaseFolder;
};

constexpr int clMaxPort = 65535;
// A delay on purpose longer than an hour is a typing error, not a test.
constexpr int clMaxDelaySeconds = 3600;
// A chunk travels base64-encoded in one XML answer; beyond a few MB the
// answer size limit of the client would refuse it.
constexpr int clMaxChunkSize = 16 * 1024 * 1024;

// "cert" and "key" are required here; every other key keeps the structure's default when absent.
// Of the optional "misbehaviour" object only "answer_delay_seconds" is read, and other keys in it
// are ignored.
TqorDispatcherSettings ReadDispatcher(const TqorConfigReader& pcReader, const TJson& pcSection) {
  const std::string lPlace = "dispatcher";
  pcReader.RequireObject(pcSection, lPlace);
  TqorDispatcherSettings lSettings;
  lSettings.ctListen = pcReader.Text(pcSection, lPlace, "listen", lSettings.ctListen);
  lSettings.clPort = pcReader.Integer(pcSection, lPlace, "port", 0, clMaxPort, lSettings.clPort);
  lSettings.ctCert = pcReader.Path(pcSection, lPlace, "cert", true);
  lSettings.ctKey = pcReader.Path(pcSection, lPlace, "key", true);
  lSettings.clChunkSize = pcReader.Integer(pcSection, lPlace, "chunk_size", 1, clMaxChunkSize, lSettings.clChunkSize);
  if (const TJson* lSwitches = pcReader.Find(pcSection, "misbehaviour")) {
    const std::string lSwitchPlace = TqorConfigReader::Join(lPlace, "misbehaviour");
    pcReader.RequireObject(*lSwitches, lSwitchPlace);
    lSettings.clAnswerDelaySeconds = pcReader.Integer(*lSwitches, lSwitchPlace, "answer_delay_seconds", 0,
                                                      clMaxDelaySeconds, lSettings.clAnswerDelaySeconds);
  }
  return lSettings;
}

TqorUpdateSettings ReadUpdate(const TqorConfigReader& pcReader, const TJson& pcSection) {
  const std::string lPlace = "update";
  pcReader.RequireObject(pcSection, lPlace);
  TqorUpdateSettings lSettings;
  lSettings.ctVersion = pcReader.Text(pcSection, lPlace, "version", std::string());
  lSettings.ctFile = pcReader.Path(pcSection, lPlace, "file", !lSettings.ctVersion.empty());
  return lSettings;
}

// Upper bound of the command ids accepted in "silent_commands".
constexpr int clMaxCommandId = 255;

TqorSessionMisbehaviour ReadMisbehaviour(const TqorConfigReader& pcReader, const TJson& pcSection) {
  const std::string lPlace = "session_server.misbehaviour";
  pcReader.RequireObject(pcSection, lPlace);
  TqorSessionMisbehaviour lSwitches;
  if (const TJson* lRefuse = pcReader.Find(pcSection, "refuse_registration")) {
    if (!lRefuse->is_boolean()) {
      pcReader.Fail(TqorConfigReader::Join(lPlace, "refuse_registration"), "expected true or false");
    }
    lSwitches.cbRefuseRegistration = lRefuse->get<bool>();
  }
  if (const TJson* lSilent = pcReader.Find(pcSection, "silent_commands")) {
    const std::string lListPlace = TqorConfigReader::Join(lPlace, "silent_commands");
    const std::string lExpected = "expected a list of command ids 0.." + std::to_string(clMaxCommandId);
    if (!lSilent->is_array()) pcReader.Fail(lListPlace, lExpected);
    for (const TJson& lItem : *lSilent) {
      // Each element must be an integer in 0..255; for example [30, 300] fails as a whole.
      // Duplicates are kept as listed.
      if (!lItem.is_number_integer() || lItem.get<std::int64_t>() < 0 || lItem.get<std::int64_t>() > clMaxCommandId) {
        pcReader.Fail(lListPlace, lExpected);
      }
      lSwitches.ccSilentCommands.push_back(lItem.get<int>());
    }
  }
  lSwitches.clBannerDelaySeconds = pcReader.Integer(pcSection, lPlace, "banner_delay_seconds", 0, clMaxDelaySeconds,
                                                    lSwitches.clBannerDelaySeconds);
  return lSwitches;
}

TqorSessionServerSettings ReadSessionServer(const TqorConfigReader& pcReader, const TJson& pcSection,
                                            const std::filesystem::path& ptBaseFolder) {
  const std::string lPlace = "session_server";
  pcReader.RequireObject(pcSection, lPlace);
  TqorSessionServerSettings lSettings;
  lSettings.ctListen = pcReader.Text(pcSection, lPlace, "listen", lSettings.ctListen);
  lSettings.clPort = pcReader.Integer(pcSection, lPlace, "port", 0, clMaxPort, lSettings.clPort);
  lSettings.ctHostKey = pcReader.Path(pcSection, lPlace, "host_key", false);
  lSettings.clCheckAliveSeconds =
      pcReader.Integer(pcSection, lPlace, "check_alive_seconds", 0, 24 * 3600, lSettings.clCheckAliveSeconds);
  lSettings.ctStateFolder = pcReader.Path(pcSection, lPlace, "state_folder", false);
  if (lSettings.ctStateFolder.empty()) lSettings.ctStateFolder = ptBaseFolder;
  lSettings.clUploadIdleSeconds =
      pcReader.Integer(pcSection, lPlace, "upload_idle_seconds", 1, 24 * 3600, lSettings.clUploadIdleSeconds);
  lSettings.clMaxConnections =
      pcReader.Integer(pcSection, lPlace, "max_connections", 1, 10000, lSettings.clMaxConnections);
  if (const TJson* lSwitches = pcReader.Find(pcSection, "misbehaviour")) {
    lSettings.ccMisbehaviour = ReadMisbehaviour(pcReader, *lSwitches);
  }
  return lSettings;
}

// "mail" must be non-empty. "password" and "server_host" must be present but may be empty texts.
// "server_port" has no default and must lie in 1..65535.
TqorUserConfig ReadUser(const TqorConfigReader& pcReader, const TJson& pcEntry, const std::string& ptPlace) {
  pcReader.RequireObject(pcEntry, ptPlace);
  TqorUserConfig lUser;
  lUser.ctMail = pcReader.Text(pcEntry, ptPlace, "mail", std::nullopt);
  if (lUser.ctMail.empty()) pcReader.Fail(TqorConfigReader::Join(ptPlace, "mail"), "empty");
  lUser.ctPassword = pcReader.Text(pcEntry, ptPlace, "password", std::nullopt);
  lUser.ctServerHost = pcReader.Text(pcEntry, ptPlace, "server_host", std::nullopt);
  lUser.clServerPort = pcReader.Integer(pcEntry, ptPlace, "server_port", 1, clMaxPort, std::nullopt);
  lUser.ctTunnelHost = pcReader.Text(pcEntry, ptPlace, "tunnel_host", lUser.ctTunnelHost);
  lUser.clTunnelPort = pcReader.Integer(pcEntry, ptPlace, "tunnel_port", 1, clMaxPort, lUser.clTunnelPort);
  // A missing "mode" means "session"; any other text than the two accepted ones fails, and the
  // match is case-sensitive.
  const std::string lMode = pcReader.Text(pcEntry, ptPlace, "mode", std::string("session"));
  if (lMode == "session") {
    lUser.ceMode = smSession;
  } else if (lMode == "program") {
    lUser.ceMode = smProgram;
  } else {
    pcReader.Fail(TqorConfigReader::Join(ptPlace, "mode"), "expected \"session\" or \"program\"");
  }
  lUser.ctRemoteLogin = pcReader.Text(pcEntry, ptPlace, "remote_login", std::string());
  lUser.ctStartCommand = pcReader.Text(pcEntry, ptPlace, "start_command", std::string());
  lUser.ccScannerProfiles = pcReader.TextList(pcEntry, ptPlace, "scanner_profiles");
  lUser.ctUpdateVersion = pcReader.OptionalText(pcEntry, ptPlace, "update_version");
  // Checked first so that an absent or null "update_file" leaves the optional empty, which
  // UpdateFor reads as "no override"; a present one must be a non-empty path.
  if (pcReader.Find(pcEntry, "update_file") != nullptr) {
    lUser.ctUpdateFile = pcReader.Path(pcEntry, ptPlace, "update_file", true);
  }
  return lUser;
}

}  // namespace

// Scans ccUsers in order and lowercases both sides on each comparison. ParseServerConfig rejects
// mails that differ only in ASCII case, so at most one user matches. The pointer stays valid only
// while ccUsers is not changed.
const TqorUserConfig* TqorServerConfig::FindUser(std::string_view ptMail) const {
  const std::string lWanted = AsciiLower(ptMail);
  for (const TqorUserConfig& lUser : ccUsers) {
    if (AsciiLower(lUser.ctMail) == lWanted) return &lUser;
  }
  return nullptr;
}

TqorUpdateSettings TqorServerConfig::UpdateFor(std::string_view ptMail) const {
  TqorUpdateSettings lUpdate = ccUpdate;
  if (const TqorUserConfig* lUser = FindUser(ptMail)) {
    if (lUser->ctUpdateVersion) lUpdate.ctVersion = *lUser->ctUpdateVersion;
    if (lUser->ctUpdateFile) lUpdate.ctFile = *lUser->ctUpdateFile;
  }
  return lUpdate;
}

TqorServerConfig ParseServerConfig(std::string_view ptJson, const std::filesystem::path& ptBaseFolder,
                                   const std::string& ptSourceName) {
  // The reader is built first, so that even a parse failure is reported with the source name.
  const TqorConfigReader lReader(ptSourceName, ptBaseFolder);
  TJson lRoot;
  try {
    lRoot = TJson::parse(ptJson.begin(), ptJson.end());
  } catch (const TJson::parse_error& lError) {
    // Fail never returns, so lRoot is used only after a successful parse.
    lReader.Fail("", std::string("not valid JSON (") + lError.what() + ")");
  }
  lReader.RequireObject(lRoot, "");

  TqorServerConfig lConfig;
  // Only the four known top-level keys are looked up; any other key in the file is never read.
  if (const TJson* lSection = lReader.Find(lRoot, "dispatcher"))
    lConfig.ccDispatcher = ReadDispatcher(lReader, *lSection);
  if (const TJson* lSection = lReader.Find(lRoot, "update")) lConfig.ccUpdate = ReadUpdate(lReader, *lSection);
  if (const TJson* lSection = lReader.Find(lRoot, "session_server")) {
    lConfig.ccSessionServer = ReadSessionServer(lReader, *lSection, ptBaseFolder);
  }
  if (const TJson* lUsers = lReader.Find(lRoot, "users")) {
    if (!lUsers->is_array()) lReader.Fail("users", "expected a list of users");
    std::set<std::string> lMails;
    for (size_t lIndex = 0; lIndex < lUsers->size(); ++lIndex) {
      const std::string lPlace = "users[" + std::to_string(lIndex) + "]";
      TqorUserConfig lUser = ReadUser(lReader, (*lUsers)[lIndex], lPlace);
      if (!lMails.insert(AsciiLower(lUser.ctMail)).second) {
        lReader.Fail(TqorConfigReader::Join(lPlace, "mail"), "\"" + lUser.ctMail + "\" is listed twice");
      }
      lConfig.ccUsers.push_back(std::move(lUser));
    }
  }
  return lConfig;
}

TqorServerConfig LoadServerConfig(const std::filesystem::path& ptFile) {
  std::ifstream lIn(ptFile, std::ios::binary);
  if (!lIn) throw EqorServerConfigError(ptFile.string() + ": cannot be read");
  // The whole file is read as bytes; an open failure and a failed read give the same message.
  const std::string lText((std::istreambuf_iterator<char>(lIn)), std::istreambuf_iterator<char>());
  if (lIn.bad()) throw EqorServerConfigError(ptFile.string() + ": cannot be read");
  // The folder is made absolute against the current working directory at load time, so relative
  // paths in the file stay fixed even if the working directory changes later.
  return ParseServerConfig(lText, std::filesystem::absolute(ptFile).parent_path(), ptFile.string());
}
