/*
 * Turns one JSON request line into one JSON outcome line for the session host. Execute parses the
 * line, checks that it is an object, reads "action" and hands the request to Run. Run picks one
 * host call by that action name and lets the call's outcome write its own fields. The field
 * readers throw EqorBadRequest for a missing or mistyped field. Execute catches that, and any
 * other std::exception, and builds a failure outcome, so no exception leaves it; the request's
 * "id" is copied into whatever outcome results.
 */
#include "qorSessionControl.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "qorSessionHost.h"

namespace {

using TJson = nlohmann::ordered_json;

// A request that cannot be run: its reason goes into the outcome.
class EqorBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An absent key and a JSON null both count as missing. A required key then throws, while an
// optional one gives an empty text, so an absent optional field cannot be told apart from an empty
// one. Any value that is not a string, numbers included, is refused rather than converted.
std::string TextField(const TJson& pcRequest, const char* ptKey, bool pbRequired) {
  const auto lFound = pcRequest.find(ptKey);
  if (lFound == pcRequest.end() || lFound->is_null()) {
    if (pbRequired) throw EqorBadRequest(std::string("\"") + ptKey + "\" is missing");
    return std::string();
  }
  if (!lFound->is_string()) throw EqorBadRequest(std::string("\"") + ptKey + "\" must be a text");
  return lFound->get<std::string>();
}

// Null or absent gives nullopt, so the caller keeps its current value. Only a JSON boolean passes,
// so 1 or "true" throws.
std::optional<bool> BoolField(const TJson& pcRequest, const char* ptKey) {
  const auto lFound = pcRequest.find(ptKey);
  if (lFound == pcRequest.end() || lFound->is_null()) return std::nullopt;
  if (!lFound->is_boolean()) throw EqorBadRequest(std::string("\"") + ptKey + "\" must be true or false");
  return lFound->get<bool>();
}

std::optional<std::int32_t> Int32Field(const TJson& pcRequest, const char* ptKey) {
  const auto lFound = pcRequest.find(ptKey);
  if (lFound == pcRequest.end() || lFound->is_null()) return std::nullopt;
  const std::string lExpected = std::string("\"") + ptKey + "\" must be a 32-bit integer";
  // A float such as 3.0 fails here even though it is whole.
  if (!lFound->is_number_integer()) throw EqorBadRequest(lExpected);
  // Non-negative numbers are kept unsigned; one beyond int64 is out of range anyway.
  if (lFound->is_number_unsigned() && lFound->get<std::uint64_t>() > INT32_MAX) throw EqorBadRequest(lExpected);
  // For an unsigned value this read now fits. For example, -5 is stored signed and passes both
  // bounds; -2147483649 is refused below; 2147483648 is stored unsigned and was refused above.
  const std::int64_t lValue = lFound->get<std::int64_t>();
  if (lValue < INT32_MIN || lValue > INT32_MAX) throw EqorBadRequest(lExpected);
  return static_cast<std::int32_t>(lValue);
}

TJson MisbehaviourJson(const TqorSessionMisbehaviour& pcSwitches) {
  return {{"refuse_registration", pcSwitches.cbRefuseRegistration},
          {"silent_commands", pcSwitches.ccSilentCommands},
          {"banner_delay_seconds", pcSwitches.clBannerDelaySeconds}};
}

// Starts from the host's current switches and overwrites only those the request names, then stores
// the whole set at once. Every check throws before SetMisbehaviour, so a bad request changes
// nothing. A request with none of the three keys stores and reports the current switches
// unchanged.
TJson Misbehave(TqorSessionHost& pcHost, const TJson& pcRequest) {
  TqorSessionMisbehaviour lSwitches = pcHost.Misbehaviour();
  if (const std::optional<bool> lRefuse = BoolField(pcRequest, "refuse_registration")) {
    lSwitches.cbRefuseRegistration = *lRefuse;
  }
  const auto lSilent = pcRequest.find("silent_commands");
  if (lSilent != pcRequest.end() && !lSilent->is_null()) {
    const char* lExpected = "\"silent_commands\" must be a list of command ids 0..255";
    if (!lSilent->is_array()) throw EqorBadRequest(lExpected);
    std::vector<int> lIds;
    // Each element must be an integer from 0 to 255. For example, [30, 33] passes, while [30, 256]
    // or [30, "33"] throws. An empty array clears the list, and duplicates are kept.
    for (const TJson& lId : *lSilent) {
      if (!lId.is_number_integer() || lId.get<std::int64_t>() < 0 || lId.get<std::int64_t>() > 255) {
        throw EqorBadRequest(lExpected);
      }
      lIds.push_back(lId.get<int>());
    }
    lSwitches.ccSilentCommands = std::move(lIds);
  }
  if (const std::optional<std::int32_t> lDelay = Int32Field(pcRequest, "banner_delay_seconds")) {
    // The same bounds as in the configuration file.
    if (*lDelay < 0 || *lDelay > 3600) throw EqorBadRequest("\"banner_delay_seconds\" must be 0..3600");
    lSwitches.clBannerDelaySeconds = *lDelay;
  }
  pcHost.SetMisbehaviour(lSwitches);
  TJson lOutcome = {{"action", "misbehave"}, {"ok", true}};
  // update appends the three switch keys after "action" and "ok"; ordered_json keeps that order in
  // the output.
  lOutcome.update(MisbehaviourJson(lSwitches));
  return lOutcome;
}

// Each branch reads its required fields before it calls the host, so a missing field throws
// without any client being asked. The host call blocks until its outcome is ready.
TJson Run(TqorSessionHost& pcHost, const std::string& ptAction, const TJson& pcRequest) {
  TJson lOutcome = TJson::object();
  if (ptAction == "users") {
    pcHost.Users().WriteJson(lOutcome);
  } else if (ptAction == "misbehave") {
    lOutcome = Misbehave(pcHost, pcRequest);
  } else if (ptAction == "check_alive") {
    pcHost.CheckAlive(TextField(pcRequest, "user", true)).WriteJson(lOutcome);
  } else if (ptAction == "terminate") {
    pcHost.Terminate(TextField(pcRequest, "user", true)).WriteJson(lOutcome);
  } else if (ptAction == "open_url") {
    const std::string lUser = TextField(pcRequest, "user", true);
    pcHost.OpenURL(lUser, TextField(pcRequest, "url", true)).WriteJson(lOutcome);
  } else if (ptAction == "ask_file_name") {
    const std::string lUser = TextField(pcRequest, "user", true);
    const std::string lType = TextField(pcRequest, "type", true);
    if (lType != "load" && lType != "save") throw EqorBadRequest("\"type\" must be \"load\" or \"save\"");
    pcHost
        .AskFileName(lUser, lType == "load" ? ifrLoad : ifrSave, TextField(pcRequest, "filter", false),
                     TextField(pcRequest, "default", false))
        .WriteJson(lOutcome);
  } else if (ptAction == "pull") {
    const std::string lUser = TextField(pcRequest, "user", true);
    pcHost.Pull(lUser, TextField(pcRequest, "info", true)).WriteJson(lOutcome);
  } else if (ptAction == "push") {
    const std::string lUser = TextField(pcRequest, "user", true);
    const std::string lInfo = TextField(pcRequest, "info", true);
    TqorPushOverrides lOverrides;
    lOverrides.clWrongTotal = Int32Field(pcRequest, "wrong_total");
    lOverrides.cbUnknownHandle = BoolField(pcRequest, "unknown_handle").value_or(false);
    // contains counts a key with a null value as present, so {"file":null} takes the file branch
    // and then fails as missing. Giving both keys, or neither, throws.
    const bool lHasFile = pcRequest.contains("file");
    if (lHasFile == pcRequest.contains("text")) throw EqorBadRequest("give either \"file\" or \"text\"");
    if (lHasFile) {
      pcHost.PushFile(lUser, TextField(pcRequest, "file", true), lInfo, lOverrides).WriteJson(lOutcome);
    } else {
      const std::string lText = TextField(pcRequest, "text", true);
      // The bytes of the text are copied as they are, with no conversion of code page here.
      pcHost.PushDocument(lUser, QByteArray(lText.data(), static_cast<qsizetype>(lText.size())), lInfo, lOverrides)
          .WriteJson(lOutcome);
    }
  } else {
    throw EqorBadRequest("unknown action \"" + ptAction + "\"");
  }
  return lOutcome;
}

}  // namespace

std::string TqorSessionControl::Execute(std::string_view ptLine) {
  TJson lOutcome = TJson::object();
  // Parsing runs with exceptions off, so bad JSON yields a discarded value; the try below turns it
  // into a failure like any other reason.
  TJson lRequest = TJson::parse(ptLine.begin(), ptLine.end(), nullptr, false);
  std::string lAction;
  try {
    if (lRequest.is_discarded()) throw EqorBadRequest("not valid JSON");
    if (!lRequest.is_object()) throw EqorBadRequest("a request must be a JSON object");
    lAction = TextField(lRequest, "action", true);
    lOutcome = Run(ccHost, lAction, lRequest);
  } catch (const std::exception& lError) {
    lOutcome = TJson::object();
    // The action is known only once its field was read, so a failure such as invalid JSON gives an
    // outcome without one. The user is echoed only when it is a string.
    if (!lAction.empty()) lOutcome["action"] = lAction;
    if (lRequest.is_object() && lRequest.contains("user") && lRequest["user"].is_string()) {
      lOutcome["user"] = lRequest["user"];
    }
    lOutcome["ok"] = false;
    lOutcome["error"] = lError.what();
  }
  // Outside the try, so the id is echoed on success and on failure alike, whatever its JSON type.
  if (lRequest.is_object() && lRequest.contains("id")) lOutcome["id"] = lRequest["id"];
  // Compact output. The replace handler substitutes invalid UTF-8 in echoed texts instead of
  // letting dump throw.
  return lOutcome.dump(-1, ' ', false, TJson::error_handler_t::replace);
}
