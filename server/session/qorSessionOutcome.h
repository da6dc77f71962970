#pragma once
// What became of one thing the session host was asked to do with a connected
// client, as a structure and as one JSON line:
//   {"action": "...", "user": "...", "ok": true|false, "error": "..." (only when
//    not ok), ...the fields of the action}
// Texts are UTF-8.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct TqorSessionOutcome {
  std::string ctAction;
  std::string ctUser;
  bool cbOk = false;
  std::string ctError;

  TqorSessionOutcome() = default;
  TqorSessionOutcome(std::string ptAction, std::string ptUser)
      : ctAction(std::move(ptAction)), ctUser(std::move(ptUser)) {}
  virtual ~TqorSessionOutcome() = default;
  TqorSessionOutcome(const TqorSessionOutcome&) = default;
  TqorSessionOutcome& operator=(const TqorSessionOutcome&) = default;

  // Marks the outcome failed with that reason.
  void Fail(std::string ptError) {
    cbOk = false;
    ctError = std::move(ptError);
  }
  // Sets the keys of this outcome in pcObject (which must be a JSON object).
  void WriteJson(nlohmann::ordered_json& pcObject) const;
  // The outcome as one line of JSON, without the line break.
  std::string JsonLine() const;

 protected:
  virtual void WriteFields(nlohmann::ordered_json& pcObject) const;
};

// push: "chunks" sent (the refused one counted), "handle" of the client's last
// answer, "info" the file info the client's last answer carried, "size" of
// the document.
struct TqorPushOutcome : TqorSessionOutcome {
  using TqorSessionOutcome::TqorSessionOutcome;
  int clChunks = 0;
  std::int32_t clLastHandle = 0;
  std::string ctInfo;
  std::int64_t clSize = 0;

 protected:
  void WriteFields(nlohmann::ordered_json& pcObject) const override;
};

// terminate, open_url: "answer", the Boolean the client answered.
struct TqorAnswerOutcome : TqorSessionOutcome {
  using TqorSessionOutcome::TqorSessionOutcome;
  bool cbAnswer = false;

 protected:
  void WriteFields(nlohmann::ordered_json& pcObject) const override;
};

// check_alive: "alive".
struct TqorAliveOutcome : TqorSessionOutcome {
  using TqorSessionOutcome::TqorSessionOutcome;
  bool cbAlive = false;

 protected:
  void WriteFields(nlohmann::ordered_json& pcObject) const override;
};

// ask_file_name: "chosen", "file_name" (empty unless chosen).
struct TqorFileNameOutcome : TqorSessionOutcome {
  using TqorSessionOutcome::TqorSessionOutcome;
  bool cbChosen = false;
  std::string ctFileName;

 protected:
  void WriteFields(nlohmann::ordered_json& pcObject) const override;
};

// pull: "size" received, "file" where it is stored (only when ok).
struct TqorPullOutcome : TqorSessionOutcome {
  using TqorSessionOutcome::TqorSessionOutcome;
  std::int64_t clSize = 0;
  std::filesystem::path ctFile;

 protected:
  void WriteFields(nlohmann::ordered_json& pcObject) const override;
};

// users: "users", the mails of the registered clients.
struct TqorUsersOutcome : TqorSessionOutcome {
  using TqorSessionOutcome::TqorSessionOutcome;
  std::vector<std::string> ccUsers;

 protected:
  void WriteFields(nlohmann::ordered_json& pcObject) const override;
};
