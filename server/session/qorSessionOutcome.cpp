/*
 * Turns a session outcome into one compact JSON line: WriteJson sets the common keys, then calls
 * the virtual WriteFields, through which each derived outcome adds the keys of its action. Because
 * ordered_json keeps insertion order, action, user, ok and error come before the action's own
 * fields.
 */
#include "qorSessionOutcome.h"

#include <nlohmann/json.hpp>

void TqorSessionOutcome::WriteJson(nlohmann::ordered_json& pcObject) const {
  pcObject["action"] = ctAction;
  if (!ctUser.empty()) pcObject["user"] = ctUser;
  pcObject["ok"] = cbOk;
  // "user" is left out when empty and "error" appears only on failure, so a successful outcome has
  // no error key even if ctError holds text.
  if (!cbOk) pcObject["error"] = ctError;
  WriteFields(pcObject);
}

std::string TqorSessionOutcome::JsonLine() const {
  nlohmann::ordered_json lObject = nlohmann::ordered_json::object();
  WriteJson(lObject);
  // Texts from the network may be no valid UTF-8; they are replaced, never passed on.
  return lObject.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void TqorSessionOutcome::WriteFields(nlohmann::ordered_json&) const {}

void TqorPushOutcome::WriteFields(nlohmann::ordered_json& pcObject) const {
  pcObject["chunks"] = clChunks;
  pcObject["handle"] = clLastHandle;
  pcObject["info"] = ctInfo;
  pcObject["size"] = clSize;
}

void TqorAnswerOutcome::WriteFields(nlohmann::ordered_json& pcObject) const { pcObject["answer"] = cbAnswer; }

void TqorAliveOutcome::WriteFields(nlohmann::ordered_json& pcObject) const { pcObject["alive"] = cbAlive; }

void TqorFileNameOutcome::WriteFields(nlohmann::ordered_json& pcObject) const {
  pcObject["chosen"] = cbChosen;
  pcObject["file_name"] = ctFileName;
}

void TqorPullOutcome::WriteFields(nlohmann::ordered_json& pcObject) const {
  pcObject["size"] = clSize;
  if (cbOk) pcObject["file"] = ctFile.string();
}

void TqorUsersOutcome::WriteFields(nlohmann::ordered_json& pcObject) const { pcObject["users"] = ccUsers; }
