#pragma once
// The configuration file of delvano-server, shared by the dispatcher web
// service and the session server. JSON; every section is optional and
// sections or keys this program does not know are ignored, so one file can
// serve programs of different ages. Paths are relative to the file's folder.
//
//   {
//     "dispatcher": {"listen": "127.0.0.1", "port": 0,
//                    "cert": "server.pem", "key": "server.key", "chunk_size": 65536,
//                    "misbehaviour": {"answer_delay_seconds": 0}},
//     "update": {"version": "0.1.0.1", "file": "new-build.bin"},
//     "session_server": {"listen": "127.0.0.1", "port": 0, "host_key": "host.key",
//                        "check_alive_seconds": 60, "state_folder": "state",
//                        "upload_idle_seconds": 30,
//                        "misbehaviour": {"refuse_registration": false,
//                                         "silent_commands": [30, 33],
//                                         "banner_delay_seconds": 0}},
//     "users": [
//       {"mail": "anna@example.org", "password": "Geheim!",
//        "server_host": "127.0.0.1", "server_port": 2222,
//        "tunnel_host": "127.0.0.1", "tunnel_port": 3389,
//        "mode": "session", "remote_login": "anna", "start_command": "notepad %ID%",
//        "scanner_profiles": ["Scan", "Fax"],
//        "update_version": "0.1.0.2", "update_file": "anna-build.bin"}
//     ]
//   }
//
// Required: "cert" and "key" of a dispatcher section; "mail", "password",
// "server_host" and "server_port" of a user. Everything else has the default
// shown in the structures below. Ports are 0..65535 where 0 means "any free
// port" (listening) and 1..65535 where a peer is named.
//
// "check_alive_seconds" 0 turns the periodic check of connected clients off.
// "state_folder" is where documents from and for clients are kept (uploads/,
// pulls/); without it, the file's own folder. "misbehaviour" makes the session
// server break the protocol on purpose, so that a client's handling of a
// faulty server can be tried: refuse every registration, leave the listed
// command ids unanswered, wait this many seconds after accepting a TCP
// connection before sending the SSH banner. The dispatcher's "misbehaviour"
// holds every answer back for "answer_delay_seconds". Both delays are there
// to slow a login down on purpose, so that a client can be watched waiting.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EqorServerConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TqorDispatcherSettings {
  std::string ctListen = "127.0.0.1";
  int clPort = 0;                // 0: a free port chosen by the system
  std::filesystem::path ctCert;  // PEM certificate (with chain) of the HTTPS endpoint
  std::filesystem::path ctKey;   // its private key, PEM
  int clChunkSize = 65536;       // bytes of the program file per chunk, before base64
  int clAnswerDelaySeconds = 0;  // misbehaviour: every answer is held back this long
};

// The build the service offers. No version: no update offered.
struct TqorUpdateSettings {
  std::string ctVersion;
  std::filesystem::path ctFile;
};

// Ways the session server can be told to break the protocol (tests only).
struct TqorSessionMisbehaviour {
  bool cbRefuseRegistration = false;
  std::vector<int> ccSilentCommands;  // requests with these command ids get no answer
  int clBannerDelaySeconds = 0;       // the SSH banner of a new connection comes this late
  bool operator==(const TqorSessionMisbehaviour&) const = default;
};

struct TqorSessionServerSettings {
  std::string ctListen = "127.0.0.1";
  int clPort = 0;
  std::filesystem::path ctHostKey;
  int clCheckAliveSeconds = 60;         // 0: never
  std::filesystem::path ctStateFolder;  // the configuration file's folder unless named
  int clUploadIdleSeconds = 30;         // an upload without a chunk for this long is dropped
  int clMaxConnections = 64;            // SSH connections at once; more are refused
  TqorSessionMisbehaviour ccMisbehaviour;
};

// The session mode of a user; the values are those of the session protocol.
enum TqorSessionMode : std::uint8_t { smSession = 0, smProgram = 1 };

struct TqorUserConfig {
  std::string ctMail;
  std::string ctPassword;
  std::string ctServerHost;  // the SSH server the dispatcher names for this login
  int clServerPort = 0;
  std::string ctTunnelHost = "127.0.0.1";  // where the session server forwards the remote desktop
  int clTunnelPort = 3389;
  TqorSessionMode ceMode = smSession;
  std::string ctRemoteLogin;
  std::string ctStartCommand;
  std::vector<std::string> ccScannerProfiles;
  std::optional<std::string> ctUpdateVersion;         // overrides "update"."version" for this user
  std::optional<std::filesystem::path> ctUpdateFile;  // overrides "update"."file" for this user
};

struct TqorServerConfig {
  std::optional<TqorDispatcherSettings> ccDispatcher;
  TqorUpdateSettings ccUpdate;
  std::optional<TqorSessionServerSettings> ccSessionServer;
  std::vector<TqorUserConfig> ccUsers;

  // The user with this mail, compared without regard to ASCII case; null
  // for an unknown one.
  const TqorUserConfig* FindUser(std::string_view ptMail) const;
  // The build offered to ptMail: the general one with the user's overrides.
  TqorUpdateSettings UpdateFor(std::string_view ptMail) const;
};

// Reads and checks a configuration file. Throws EqorServerConfigError with
// the file name and the JSON path of the first problem
// ("cfg.json: users[1].server_port: expected an integer 1..65535").
TqorServerConfig LoadServerConfig(const std::filesystem::path& ptFile);

// The same for a text; relative paths are taken against ptBaseFolder and
// errors are prefixed with ptSourceName.
TqorServerConfig ParseServerConfig(std::string_view ptJson, const std::filesystem::path& ptBaseFolder,
                                   const std::string& ptSourceName);
