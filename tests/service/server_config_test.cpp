// The configuration file shared by the reference servers.
#include "qorServerConfig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every document is parsed with the base folder "/etc/delvano" and the name "cfg.json". Relative
// paths are resolved against the former, and error messages start with the latter.
TqorServerConfig Parse(const std::string& ptJson) { return ParseServerConfig(ptJson, "/etc/delvano", "cfg.json"); }

}  // namespace

TEST(ServerConfig, ReadsAFullFile) {
  // Fills every section, and adds an unknown "future_section" that the parser has to accept.
  const TqorServerConfig lConfig = Parse(R"({
    "dispatcher": {"listen": "127.0.0.1", "port": 0, "cert": "certs/server.pem", "key": "/abs/server.key",
                   "chunk_size": 4096, "misbehaviour": {"answer_delay_seconds": 2}},
    "update": {"version": "0.1.0.1", "file": "new-build.bin"},
    "session_server": {"port": 2222, "host_key": "host.key", "check_alive_seconds": 0, "state_folder": "state",
                       "upload_idle_seconds": 5,
                       "misbehaviour": {"refuse_registration": true, "silent_commands": [30, 33], "later": 1,
                                        "banner_delay_seconds": 3}},
    "users": [
      {"mail": "anna@example.org", "password": "Geheim!", "server_host": "127.0.0.1", "server_port": 2222,
       "tunnel_host": "10.0.0.5", "tunnel_port": 3390, "mode": "program", "remote_login": "anna",
       "start_command": "notepad %ID%", "scanner_profiles": ["Scan", "Fax"],
       "update_version": "0.2.0.0", "update_file": "anna.bin"},
      {"mail": "bert@example.org", "password": "", "server_host": "h", "server_port": 22}
    ],
    "future_section": {"anything": [1, 2, 3]}
  })");
  ASSERT_TRUE(lConfig.ccDispatcher.has_value());
  // The relative cert path is joined to the base folder, while the absolute key path stays as
  // written.
  EXPECT_EQ(lConfig.ccDispatcher->ctCert, "/etc/delvano/certs/server.pem");
  EXPECT_EQ(lConfig.ccDispatcher->ctKey, "/abs/server.key");
  EXPECT_EQ(lConfig.ccDispatcher->clChunkSize, 4096);
  EXPECT_EQ(lConfig.ccDispatcher->clAnswerDelaySeconds, 2);
  ASSERT_TRUE(lConfig.ccSessionServer.has_value());
  EXPECT_EQ(lConfig.ccSessionServer->clPort, 2222);
  // An explicit 0 is kept as given, not replaced by the default of 60 that an empty session_server
  // receives.
  EXPECT_EQ(lConfig.ccSessionServer->clCheckAliveSeconds, 0);
  EXPECT_EQ(lConfig.ccSessionServer->ctStateFolder, "/etc/delvano/state");
  EXPECT_EQ(lConfig.ccSessionServer->clUploadIdleSeconds, 5);
  EXPECT_TRUE(lConfig.ccSessionServer->ccMisbehaviour.cbRefuseRegistration);
  EXPECT_EQ(lConfig.ccSessionServer->ccMisbehaviour.ccSilentCommands, (std::vector<int>{30, 33}));
  EXPECT_EQ(lConfig.ccSessionServer->ccMisbehaviour.clBannerDelaySeconds, 3);
  ASSERT_EQ(lConfig.ccUsers.size(), 2u);
  const TqorUserConfig& lAnna = lConfig.ccUsers[0];
  EXPECT_EQ(lAnna.ceMode, smProgram);
  EXPECT_EQ(lAnna.clTunnelPort, 3390);
  EXPECT_EQ(lAnna.ccScannerProfiles, (std::vector<std::string>{"Scan", "Fax"}));
  const TqorUserConfig& lBert = lConfig.ccUsers[1];
  EXPECT_EQ(lBert.ceMode, smSession);
  EXPECT_EQ(lBert.ctTunnelHost, "127.0.0.1");
  EXPECT_EQ(lBert.clTunnelPort, 3389);

  // FindUser ignores case in the mail but does not trim it, so a trailing space finds nobody.
  EXPECT_EQ(lConfig.FindUser("ANNA@Example.ORG"), &lAnna);
  EXPECT_EQ(lConfig.FindUser("anna@example.org "), nullptr);
  // UpdateFor takes a user's own update_version and update_file, with the file resolved against
  // the base folder. Bert has neither, and an unknown mail has no user at all; both fall back to
  // the update section.
  EXPECT_EQ(lConfig.UpdateFor("anna@example.org").ctVersion, "0.2.0.0");
  EXPECT_EQ(lConfig.UpdateFor("anna@example.org").ctFile, "/etc/delvano/anna.bin");
  EXPECT_EQ(lConfig.UpdateFor("bert@example.org").ctVersion, "0.1.0.1");
  EXPECT_EQ(lConfig.UpdateFor("nobody@example.org").ctFile, "/etc/delvano/new-build.bin");
}

// Sections that are absent stay unset or empty; none of them is required.
TEST(ServerConfig, EmptyObjectMeansNothingConfigured) {
  const TqorServerConfig lConfig = Parse("{}");
  EXPECT_FALSE(lConfig.ccDispatcher.has_value());
  EXPECT_TRUE(lConfig.ccUpdate.ctVersion.empty());
  EXPECT_TRUE(lConfig.ccUsers.empty());

  // An empty session_server object receives defaults: the base folder as state folder, a
  // check-alive interval of 60 seconds and a default-constructed misbehaviour.
  const TqorServerConfig lSession = Parse(R"({"session_server": {}})");
  ASSERT_TRUE(lSession.ccSessionServer.has_value());
  EXPECT_EQ(lSession.ccSessionServer->ctStateFolder, "/etc/delvano");
  EXPECT_EQ(lSession.ccSessionServer->clCheckAliveSeconds, 60);
  EXPECT_EQ(lSession.ccSessionServer->ccMisbehaviour, TqorSessionMisbehaviour{});
}

TEST(ServerConfig, ProblemsNameTheirPlace) {
  // Holds the fields every user needs apart from mail and server_port, which each case sets or
  // leaves out on its own.
  const std::string lUser = R"("password": "p", "server_host": "h")";
  // Each message names the file and the dotted path of the bad value, with list entries given by
  // zero-based index. For example, 70000 lies outside 0..65535, the text "443" is no integer, and
  // 3601 is one over the 3600 limit. Mails are compared without case, so "A@x" and "a@X" collide,
  // and the clash is reported at the second entry, users[1].
  const std::vector<std::pair<std::string, std::string>> lCases = {
      {"[1, 2]", "cfg.json: expected an object"},
      {R"({"users": [})", "cfg.json: not valid JSON"},
      {R"({"dispatcher": {"key": "k"}})", "cfg.json: dispatcher.cert: missing"},
      {R"({"dispatcher": {"cert": "c", "key": "k", "port": 70000}})",
       "cfg.json: dispatcher.port: expected an integer 0..65535"},
      {R"({"dispatcher": {"cert": "c", "key": "k", "port": "443"}})", "dispatcher.port: expected an integer"},
      {R"({"dispatcher": {"cert": "c", "key": "k", "chunk_size": 0}})",
       "dispatcher.chunk_size: expected an integer 1.."},
      {R"({"dispatcher": {"cert": "", "key": "k"}})", "dispatcher.cert: empty path"},
      {R"({"dispatcher": {"cert": "c", "key": "k", "misbehaviour": {"answer_delay_seconds": 3601}}})",
       "dispatcher.misbehaviour.answer_delay_seconds: expected an integer 0..3600"},
      {R"({"dispatcher": {"cert": "c", "key": "k", "misbehaviour": 2}})",
       "dispatcher.misbehaviour: expected an object"},
      {R"({"update": {"version": "0.1.0.1"}})", "update.file: missing"},
      {R"({"session_server": {"check_alive_seconds": -1}})",
       "session_server.check_alive_seconds: expected an integer 0.."},
      {R"({"session_server": {"state_folder": ""}})", "session_server.state_folder: empty path"},
      {R"({"session_server": {"misbehaviour": {"refuse_registration": 1}}})",
       "session_server.misbehaviour.refuse_registration: expected true or false"},
      {R"({"session_server": {"misbehaviour": {"silent_commands": [30, 256]}}})",
       "session_server.misbehaviour.silent_commands: expected a list of command ids 0..255"},
      {R"({"session_server": {"misbehaviour": {"silent_commands": 30}}})",
       "session_server.misbehaviour.silent_commands: expected a list"},
      {R"({"session_server": {"misbehaviour": {"banner_delay_seconds": -1}}})",
       "session_server.misbehaviour.banner_delay_seconds: expected an integer 0..3600"},
      {R"({"users": {"mail": "a"}})", "users: expected a list of users"},
      {R"({"users": [{"mail": "a@x", "server_port": 22, )" + lUser + R"(}, {"mail": "b@x", )" + lUser + "}]}",
       "users[1].server_port: missing"},
      {R"({"users": [{"mail": "a@x", "server_port": 0, )" + lUser + "}]}",
       "users[0].server_port: expected an integer 1..65535"},
      {R"({"users": [{"mail": "a@x", "server_port": 22, "mode": "desktop", )" + lUser + "}]}",
       R"(users[0].mode: expected "session" or "program")"},
      {R"({"users": [{"mail": "a@x", "server_port": 22, "scanner_profiles": ["Scan", 1], )" + lUser + "}]}",
       "users[0].scanner_profiles: expected a list of texts"},
      {R"({"users": [{"mail": "", "server_port": 22, )" + lUser + "}]}", "users[0].mail: empty"},
      {R"({"users": [{"mail": "A@x", "server_port": 22, )" + lUser + R"(}, {"mail": "a@X", "server_port": 22, )" +
           lUser + "}]}",
       R"(users[1].mail: "a@X" is listed twice)"},
  };
  for (const auto& [lJson, lMessage] : lCases) {
    SCOPED_TRACE(lJson);
    try {
      // A parse that returns counts as a failure. Only EqorServerConfigError is caught, so any
      // other exception type fails the test through gtest.
      Parse(lJson);
      ADD_FAILURE() << "accepted";
    } catch (const EqorServerConfigError& lError) {
      EXPECT_NE(std::string(lError.what()).find(lMessage), std::string::npos) << lError.what();
    }
  }
}

TEST(ServerConfig, MissingFileIsAClearError) {
  try {
    LoadServerConfig("/nonexistent/delvano.json");
    ADD_FAILURE() << "accepted";
  } catch (const EqorServerConfigError& lError) {
    // The whole message is compared, so it must hold just the path and "cannot be read".
    EXPECT_STREQ(lError.what(), "/nonexistent/delvano.json: cannot be read");
  }
}
