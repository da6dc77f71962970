// The session host on the real SSH server, with the client's side spoken by
// hand: registration, the client's requests, uploads stored on disk, the
// server's own requests driven through the C++ interface, and the control
// interface on its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>

#include "qorCodePage.h"
#include "qorControlSocket.h"
#include "qorProtocolParams.h"
#include "qorSessionControl.h"
#include "qorSessionHost.h"
#include "qorSessionStore.h"
#include "session_test_support.h"

namespace {

using TJson = nlohmann::json;

// The first configured user's mail; most tests register with it and the password from TestConfig.
const std::string ctAnna = "anna@example.org";

// A folder of its own under /tmp, removed with everything in it.
class TqorTempFolder {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable
  // std::string. On failure the constructor throws, so no object exists with an empty path.
  TqorTempFolder() {
    std::string lTemplate = (std::filesystem::temp_directory_path() / "delvano-host-XXXXXX").string();
    if (::mkdtemp(lTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ctPath = lTemplate;
  }
  ~TqorTempFolder() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code lIgnored;
    std::filesystem::remove_all(ctPath, lIgnored);
  }
  const std::filesystem::path& Path() const { return ctPath; }

 private:
  std::filesystem::path ctPath;
};

std::string ReadFile(const std::filesystem::path& ptPath) {
  // Binary mode, so the bytes compare unchanged against checksums of random data.
  std::ifstream lIn(ptPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(lIn), std::istreambuf_iterator<char>());
}

// Two users. The first carries every setting that the registration answer and scanner tests check.
// The second has a non-ASCII mail and password and only the other fields.
TqorServerConfig TestConfig() {
  return ParseServerConfig(R"({
    "users": [
      {"mail": "anna@example.org", "password": "Geheim!", "server_host": "127.0.0.1", "server_port": 22,
       "tunnel_host": "10.1.2.3", "tunnel_port": 3390, "mode": "program", "remote_login": "anna",
       "start_command": "notepad %ID%", "scanner_profiles": ["Scan", "Fax"]},
      {"mail": "jörg@example.org", "password": "Größe", "server_host": "127.0.0.1", "server_port": 22,
       "remote_login": "jörg"}
    ]})",
                           "/", "test");
}

// One client connection with its protocol channel; the peer plays the client.
struct TqorTestUser {
  // Members are initialized in declaration order (ccClient, ccChannel, ccPeer), and this list
  // depends on it: the channel needs a logged-in client and the peer needs the channel, so
  // reordering the fields would break it.
  explicit TqorTestUser(int plPort)
      : ccClient(plPort), ccChannel(ccClient.LoggedIn().OpenProtocolChannel()), ccPeer(ccChannel.get()) {}

  // Sends a request and returns its answer (null when none came).
  std::unique_ptr<TqorBaseProtocolCommand> Ask(TqorProtocolCommand& pcRequest, std::chrono::milliseconds plWait = 10s) {
    // Message ids rise from 1 on each connection, so every request of a user gets its own id.
    pcRequest.SetMessageID(++clMessageID);
    pcRequest.SetTimeout(15);
    ccPeer.Send(pcRequest);
    return ccPeer.Receive(plWait);
  }
  std::unique_ptr<TqorBaseProtocolCommand> Register(const std::string& ptMail, const std::string& ptPassword) {
    // Mail, password and a fixed "session-1" go as three strings, the texts converted from UTF-8
    // by Utf8ToAnsi first, which the 8-bit registration case relies on.
    TqorProtocolCommand lRequest(10);
    lRequest.Add<TqorProtocolStringParam>(Utf8ToAnsi(ptMail));
    lRequest.Add<TqorProtocolStringParam>(Utf8ToAnsi(ptPassword));
    lRequest.Add<TqorProtocolStringParam>(std::string("session-1"));
    return Ask(lRequest);
  }
  // One chunk of an upload: the accepted flag and the handle of the answer.
  std::pair<bool, std::int32_t> Chunk(std::int32_t plTotal, std::int32_t plHandle, const std::string& ptBytes,
                                      const std::string& ptInfo) {
    // Command 31 with four parameters in this order: announced total, handle, the bytes, and the
    // info text.
    TqorProtocolCommand lRequest(31);
    lRequest.Add<TqorProtocolIntegerParam>(plTotal);
    lRequest.Add<TqorProtocolIntegerParam>(plHandle);
    lRequest.Add<TqorProtocolStreamParam>(QByteArray::fromStdString(ptBytes));
    lRequest.Add<TqorProtocolStringParam>(Utf8ToAnsi(ptInfo));
    const auto lAnswer = Ask(lRequest);
    // An answer missing either the boolean at 0 or the integer at 1 records a failure and counts
    // as a refusal, so Upload stops instead of dereferencing null.
    if (!lAnswer || lAnswer->ParamAs<TqorProtocolBooleanParam>(0) == nullptr ||
        lAnswer->ParamAs<TqorProtocolIntegerParam>(1) == nullptr) {
      ADD_FAILURE() << "no well-formed answer to a chunk";
      return {false, 0};
    }
    return {lAnswer->ParamAs<TqorProtocolBooleanParam>(0)->Value(),
            lAnswer->ParamAs<TqorProtocolIntegerParam>(1)->Value()};
  }
  // The whole document in chunks of 102400 bytes; false at the first refusal.
  bool Upload(const std::string& ptBytes, const std::string& ptInfo) {
    // The first chunk goes with handle 0; every later one carries the handle the previous answer
    // returned.
    std::int32_t lHandle = 0;
    std::size_t lSent = 0;
    // A do-while, so an empty document still sends one zero-byte chunk. 204801 bytes go as 102400,
    // 102400 and 1; exactly 102400 bytes go as a single chunk, since lSent then equals the size.
    do {
      const std::string lChunk = ptBytes.substr(lSent, 102400);
      const auto [lAccepted, lNext] = Chunk(static_cast<std::int32_t>(ptBytes.size()), lHandle, lChunk, ptInfo);
      if (!lAccepted) return false;
      lHandle = lNext;
      lSent += lChunk.size();
    } while (lSent < ptBytes.size());
    return true;
  }
  // Answers the server's request pcRequest with what pcFill adds.
  void Answer(const TqorBaseProtocolCommand& pcRequest, const std::function<void(TqorProtocolCommand&)>& pcFill) {
    // The command and message id are copied from pcRequest and the answer flag is set before
    // pcFill adds the parameters, so pcFill only supplies the content.
    TqorProtocolCommand lAnswer(pcRequest.Command());
    lAnswer.SetMessageID(pcRequest.MessageID());
    lAnswer.SetIsAnswer(true);
    pcFill(lAnswer);
    ccPeer.Send(lAnswer);
  }

  TqorTestSshClient ccClient;
  TqorSshChannel ccChannel;
  TqorTestProtocolPeer ccPeer;
  int clMessageID = 0;
};

// A session server with a host attached, on an ephemeral loopback port.
class SessionHost : public ::testing::Test {
 protected:
  void StartHost(TqorSessionHostOptions pcOptions = {}) {
    // Every host keeps its state under the fixture's temporary folder, which is removed with the
    // fixture.
    pcOptions.ctStateFolder = ccState.Path();
    // An answer timeout of exactly 15 is cut to 5, so unanswered requests end sooner; any other
    // value a test sets is kept.
    if (pcOptions.clAnswerTimeoutSeconds == 15) pcOptions.clAnswerTimeoutSeconds = 5;
    ccHost = std::make_unique<TqorSessionHost>(TestConfig(), pcOptions);
    // Events are appended under ccEventLock, which WaitEvent also takes while it scans the list.
    ccHost->OnEvent = [this](const std::string& ptLine) {
      std::lock_guard lLock(ccEventLock);
      ccEvents.push_back(TJson::parse(ptLine));
    };
    ccServer = std::make_unique<TqorSessionServer>(TqorSessionServerOptions{});
    ccHost->Attach(*ccServer);
    ccServer->Start();
  }
  void TearDown() override {
    // The server stops before the host it is attached to; the null checks cover a test that never
    // called StartHost.
    if (ccServer) ccServer->Stop();
    if (ccHost) ccHost->Stop();
  }
  std::unique_ptr<TqorTestUser> Connect() { return std::make_unique<TqorTestUser>(ccServer->Port()); }
  std::unique_ptr<TqorTestUser> ConnectAs(const std::string& ptMail, const std::string& ptPassword) {
    auto lUser = Connect();
    // Fails the test when registration is refused but still returns the user, so later steps run
    // and report their own failures.
    const auto lAnswer = lUser->Register(ptMail, ptPassword);
    EXPECT_TRUE(lAnswer && lAnswer->ParamAs<TqorProtocolBooleanParam>(0) &&
                lAnswer->ParamAs<TqorProtocolBooleanParam>(0)->Value());
    return lUser;
  }
  // The first event of that name (and, when given, for that file info) within plWait.
  std::optional<TJson> WaitEvent(const std::string& ptEvent, std::chrono::milliseconds plWait = 5s,
                                 const std::string& ptInfo = "") {
    // Eventually re-runs the scan until it finds a match or plWait passes. Events are never
    // removed, so a later call with the same name finds the same earliest event again, which is
    // why uploads are told apart by their info.
    std::optional<TJson> lFound;
    Eventually(
        [&] {
          std::lock_guard lLock(ccEventLock);
          for (const TJson& lEvent : ccEvents) {
            // value("info", "") gives events without an info field an empty string instead of
            // throwing; an empty ptInfo matches any event.
            if (lEvent["event"] == ptEvent && (ptInfo.empty() || lEvent.value("info", "") == ptInfo)) {
              lFound = lEvent;
              return true;
            }
          }
          return false;
        },
        plWait);
    return lFound;
  }
  std::vector<std::filesystem::path> UploadFiles() const {
    std::vector<std::filesystem::path> lFiles;
    // A folder not yet created counts as holding no files.
    if (!std::filesystem::exists(ccHost->UploadFolder())) return lFiles;
    for (const auto& lEntry : std::filesystem::directory_iterator(ccHost->UploadFolder()))
      lFiles.push_back(lEntry.path());
    return lFiles;
  }

  TqorTempFolder ccState;
  std::unique_ptr<TqorSessionHost> ccHost;
  std::unique_ptr<TqorSessionServer> ccServer;
  std::mutex ccEventLock;
  std::vector<TJson> ccEvents;
};

bool IsSafeName(const std::string& ptName) {
  // Empty names and names starting with a dot fail; otherwise only ASCII letters, digits, dot,
  // underscore and dash may appear.
  if (ptName.empty() || ptName.front() == '.') return false;
  return ptName.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
         std::string::npos;
}

}  // namespace

TEST_F(SessionHost, RegistrationAnswersAsTheConfigurationSays) {
  StartHost();
  struct TqorCase {
    const char* ctName;
    std::string ctMail;
    std::string ctPassword;
    bool cbRefuseAll;
    bool cbRegistered;
  };
  // The letter case of the mail does not matter, but the password must match exactly, trailing
  // blank included. The last case refuses correct data through the misbehaviour switch.
  const TqorCase laCases[] = {
      {"right", ctAnna, "Geheim!", false, true},
      {"mail in other letter case", "ANNA@Example.org", "Geheim!", false, true},
      {"8-bit texts", "jörg@example.org", "Größe", false, true},
      {"wrong password", ctAnna, "geheim!", false, false},
      {"password with a trailing blank", ctAnna, "Geheim! ", false, false},
      {"unknown mail", "nobody@example.org", "Geheim!", false, false},
      {"refused on purpose", ctAnna, "Geheim!", true, false},
  };
  for (const TqorCase& c : laCases) {
    SCOPED_TRACE(c.ctName);
    TqorSessionMisbehaviour lSwitches;
    lSwitches.cbRefuseRegistration = c.cbRefuseAll;
    // Each case sets the switches anew, so the refusal from one case does not reach the next.
    ccHost->SetMisbehaviour(lSwitches);
    auto lUser = Connect();
    const auto lAnswer = lUser->Register(c.ctMail, c.ctPassword);
    ASSERT_TRUE(lAnswer);
    ASSERT_NE(lAnswer->ParamAs<TqorProtocolBooleanParam>(0), nullptr);
    EXPECT_EQ(lAnswer->ParamAs<TqorProtocolBooleanParam>(0)->Value(), c.cbRegistered);
    // A registration answer carries six parameters, a refusal only the boolean.
    EXPECT_EQ(lAnswer->ParamCount(), c.cbRegistered ? 6 : 1);
    EXPECT_EQ(ccHost->Users().ccUsers.size(), c.cbRegistered ? 1u : 0u);
    lUser.reset();
    // The host removes a user once its connection closes; waiting for that gives the next case an
    // empty list to count from.
    ASSERT_TRUE(Eventually([&] { return ccHost->Users().ccUsers.empty(); }, 5s));
  }
  // The user's settings, as the configuration has them.
  ccHost->SetMisbehaviour({});
  auto lUser = Connect();
  const auto lAnswer = lUser->Register(ctAnna, "Geheim!");
  ASSERT_TRUE(lAnswer);
  ASSERT_EQ(lAnswer->ParamCount(), 6);
  EXPECT_EQ(lAnswer->ParamAs<TqorProtocolStringParam>(1)->Value(), "10.1.2.3");
  EXPECT_EQ(lAnswer->ParamAs<TqorProtocolIntegerParam>(2)->Value(), 3390);
  EXPECT_EQ(lAnswer->ParamAs<TqorProtocolByteParam>(3)->Value(), 1);  // program
  EXPECT_EQ(lAnswer->ParamAs<TqorProtocolStringParam>(4)->Value(), "anna");
  EXPECT_EQ(lAnswer->ParamAs<TqorProtocolStringParam>(5)->Value(), "notepad %ID%");
  EXPECT_EQ(ccHost->Users().ccUsers, std::vector<std::string>{ctAnna});
  // The first refusal recorded comes from the "wrong password" case, the earliest refused one, so
  // its reason is the one checked.
  const auto lRefused = WaitEvent("registration_refused");
  ASSERT_TRUE(lRefused);
  EXPECT_EQ((*lRefused)["reason"], "wrong password");
}

TEST_F(SessionHost, ScannerProfilesOnlyAfterRegistration) {
  StartHost();
  auto lUser = Connect();
  // Command 33 before registration gets a single false; afterwards it gets true and the configured
  // profiles in their configured order.
  TqorProtocolCommand lBefore(33);
  const auto lRefused = lUser->Ask(lBefore);
  ASSERT_TRUE(lRefused);
  ASSERT_EQ(lRefused->ParamCount(), 1);
  EXPECT_FALSE(lRefused->ParamAs<TqorProtocolBooleanParam>(0)->Value());

  lUser->Register(ctAnna, "Geheim!");
  TqorProtocolCommand lAfter(33);
  const auto lProfiles = lUser->Ask(lAfter);
  ASSERT_TRUE(lProfiles);
  ASSERT_EQ(lProfiles->ParamCount(), 3);
  EXPECT_TRUE(lProfiles->ParamAs<TqorProtocolBooleanParam>(0)->Value());
  EXPECT_EQ(lProfiles->ParamAs<TqorProtocolStringParam>(1)->Value(), "Scan");
  EXPECT_EQ(lProfiles->ParamAs<TqorProtocolStringParam>(2)->Value(), "Fax");
}

TEST_F(SessionHost, SilentCommandsGetNoAnswerAndOthersDo) {
  TqorSessionHostOptions lOptions;
  // Commands listed here get no answer at all. The short 300ms wait shows none comes, while 32 is
  // still answered.
  lOptions.ccMisbehaviour.ccSilentCommands = {30, 33};
  StartHost(lOptions);
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  for (const std::uint8_t lCommand : {30, 33}) {
    TqorProtocolCommand lRequest(lCommand);
    EXPECT_FALSE(lUser->Ask(lRequest, 300ms)) << int(lCommand);
  }
  TqorProtocolCommand lBye(32);
  const auto lAnswer = lUser->Ask(lBye);
  ASSERT_TRUE(lAnswer);
  EXPECT_TRUE(lAnswer->ParamAs<TqorProtocolBooleanParam>(0)->Value());
}

TEST_F(SessionHost, UploadsAreStoredByteForByteWithTheirInfo) {
  StartHost();
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  // Zero bytes, one byte, exactly one full chunk, and two full chunks plus one, each with its own
  // seed.
  const std::size_t laSizes[] = {0, 1, 102400, 2 * 102400 + 1};
  for (const std::size_t lSize : laSizes) {
    SCOPED_TRACE(lSize);
    const std::string lBytes = RandomBytes(lSize, static_cast<unsigned>(lSize) + 1);
    const std::string lInfo = "SAVE=doc-" + std::to_string(lSize) + ".pdf";
    ASSERT_TRUE(lUser->Upload(lBytes, lInfo));
    const auto lEvent = WaitEvent("upload", 5s, lInfo);
    ASSERT_TRUE(lEvent);
    EXPECT_EQ((*lEvent)["user"], ctAnna);
    EXPECT_EQ((*lEvent)["size"], lSize);
    const std::filesystem::path lFile = (*lEvent)["file"].get<std::string>();
    EXPECT_EQ(lFile.parent_path(), ccHost->UploadFolder());
    // The stored name starts with six characters the host adds. The rest is "-" plus the info
    // after "SAVE=", so "SAVE=doc-1.pdf" ends as "-doc-1.pdf".
    EXPECT_EQ(lFile.filename().string().substr(6), "-doc-" + std::to_string(lSize) + ".pdf");
    EXPECT_EQ(Checksum(ReadFile(lFile)), Checksum(lBytes));
    // The info text is stored unchanged beside the file, under the same name plus ".info".
    EXPECT_EQ(ReadFile(lFile.string() + ".info"), lInfo);
  }
  // Nothing half-done is left behind.
  EXPECT_EQ(UploadFiles().size(), 2 * std::size(laSizes));
}

TEST_F(SessionHost, HostileFileInfosGetSafeNamesInsideTheUploadFolder) {
  StartHost();
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  // Infos with parent-directory steps, both kinds of path separator, a 300-character name, a
  // leading-dot name and non-ASCII text.
  const std::string laInfos[] = {
      "../../etc/passwd",        "a/b\\c", std::string(300, 'x') + ".pdf", "..", "SAVE=.bashrc", "Grüße & Küsse.txt",
      "C:\\Windows\\..\\win.ini"};
  for (const std::string& lInfo : laInfos) {
    SCOPED_TRACE(lInfo);
    ASSERT_TRUE(lUser->Upload("payload", lInfo));
    const auto lEvent = WaitEvent("upload", 5s, lInfo);
    ASSERT_TRUE(lEvent);
    const std::filesystem::path lFile = (*lEvent)["file"].get<std::string>();
    EXPECT_EQ(lFile.parent_path(), ccHost->UploadFolder());
    EXPECT_TRUE(IsSafeName(lFile.filename().string())) << lFile;
    // Seven is the six-character prefix plus the dash, so the part taken from the info may use at
    // most clSafeNameLimit characters.
    EXPECT_LE(lFile.filename().string().size(), 7 + clSafeNameLimit) << lFile;
    EXPECT_EQ(ReadFile(lFile), "payload");
    EXPECT_EQ(ReadFile(lFile.string() + ".info"), lInfo);
  }
  // Two files per upload: the data and its .info.
  EXPECT_EQ(UploadFiles().size(), 2 * std::size(laInfos));
  // Only the part after the last slash or backslash is kept.
  EXPECT_EQ(SafeFileName("a/b\\c"), "c");
  EXPECT_EQ(SafeFileName(std::string(300, 'x') + ".pdf").size(), clSafeNameLimit);
  // A name that is too long is cut to clSafeNameLimit with its ".pdf" ending kept at the end.
  EXPECT_EQ(SafeFileName(std::string(300, 'x') + ".pdf").substr(clSafeNameLimit - 4), ".pdf");
}

// Chunks a client must not send: each is refused, and the upload it named is gone.
TEST_F(SessionHost, FaultyChunksAreRefusedAndEndTheirUpload) {
  TqorSessionHostOptions lOptions;
  // Uploads idle for more than one second are dropped; the last case pauses 1500ms to pass that.
  lOptions.clUploadIdleSeconds = 1;
  StartHost(lOptions);
  constexpr std::int32_t clPrevious = -1;  // the handle of the answer before
  struct TqorChunk {
    std::int32_t clTotal;
    std::int32_t clHandle;
    std::size_t clBytes;
    bool cbAccepted;
  };
  struct TqorCase {
    const char* ctName;
    std::vector<TqorChunk> ccChunks;
    std::chrono::milliseconds cdtPauseBeforeLast{0};
  };
  // In "later chunk past the announced size", 10 of 15 bytes are taken, and 6 more would make 16,
  // so they are refused. Then even 5, which would fit, is refused, because the refusal ended the
  // upload.
  const TqorCase laCases[] = {
      {"unknown handle", {{10, 4711, 10, false}}},
      {"first chunk past the announced size", {{10, 0, 11, false}}},
      {"later chunk past the announced size",
       {{15, 0, 10, true}, {15, clPrevious, 6, false}, {15, clPrevious, 5, false}}},
      {"announced size changes", {{20, 0, 10, true}, {21, clPrevious, 10, false}}},
      {"negative size", {{-1, 0, 0, false}}},
      {"chunk larger than 102400", {{200000, 0, 102401, false}}},
      {"idle for longer than allowed", {{20, 0, 10, true}, {20, clPrevious, 10, false}}, 1500ms},
  };
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  for (const TqorCase& c : laCases) {
    SCOPED_TRACE(c.ctName);
    std::int32_t lHandle = 0;
    for (std::size_t i = 0; i < c.ccChunks.size(); ++i) {
      const TqorChunk& lChunk = c.ccChunks[i];
      // Only the last chunk of a case waits, so the idle case's first chunk is taken in time and
      // its second arrives 1500ms later.
      if (i + 1 == c.ccChunks.size()) std::this_thread::sleep_for(c.cdtPauseBeforeLast);
      const auto [lAccepted, lNext] =
          lUser->Chunk(lChunk.clTotal, lChunk.clHandle == clPrevious ? lHandle : lChunk.clHandle,
                       std::string(lChunk.clBytes, 'z'), c.ctName);
      EXPECT_EQ(lAccepted, lChunk.cbAccepted) << "chunk " << i;
      if (lAccepted) {
        // An accepted chunk must return a positive handle for the next chunk.
        EXPECT_GT(lNext, 0);
        lHandle = lNext;
      }
    }
  }
  // At least one case must have produced an upload_dropped event, and none of them left a file.
  EXPECT_TRUE(WaitEvent("upload_dropped"));
  EXPECT_TRUE(UploadFiles().empty());

  // Before registration nothing is taken at all.
  auto lStranger = Connect();
  // A connection that never registered gets even a well-formed first chunk refused.
  EXPECT_FALSE(lStranger->Chunk(5, 0, "abcde", "x").first);
}

TEST_F(SessionHost, PushSendsChunksWithTheHandlesTheClientGives) {
  StartHost();
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  // 204805 bytes, so the push needs three chunks: 102400, 102400 and 5.
  const std::string lDocument = RandomBytes(2 * 102400 + 5, 11);
  // PushDocument blocks until the client answers each chunk, so it runs on its own thread while
  // this one plays the client.
  auto lPush = std::async(std::launch::async, [&] {
    return ccHost->PushDocument(ctAnna, QByteArray::fromStdString(lDocument), "SAVE=Brief.pdf");
  });
  std::string lReceived;
  for (std::int32_t lRound = 0; lRound < 3; ++lRound) {
    const auto lRequest = lUser->ccPeer.Receive(10s);
    ASSERT_TRUE(lRequest);
    ASSERT_EQ(lRequest->Command(), 31);
    EXPECT_EQ(lRequest->ParamAs<TqorProtocolIntegerParam>(0)->Value(), static_cast<std::int32_t>(lDocument.size()));
    // The first chunk carries handle 0 and each later one the handle answered in the round before:
    // 0, 100, 101.
    EXPECT_EQ(lRequest->ParamAs<TqorProtocolIntegerParam>(1)->Value(), lRound == 0 ? 0 : 100 + lRound - 1);
    EXPECT_EQ(lRequest->ParamAs<TqorProtocolStringParam>(3)->Value(), "SAVE=Brief.pdf");
    lReceived += lRequest->ParamAs<TqorProtocolStreamParam>(2)->Value().toStdString();
    lUser->Answer(*lRequest, [&](TqorProtocolCommand& pcAnswer) {
      pcAnswer.Add<TqorProtocolBooleanParam>(true);
      pcAnswer.Add<TqorProtocolIntegerParam>(100 + lRound);
      pcAnswer.Add<TqorProtocolStringParam>(std::string("C:\\Dokumente\\Brief.pdf"));
    });
  }
  const TqorPushOutcome lOutcome = lPush.get();
  EXPECT_TRUE(lOutcome.cbOk) << lOutcome.ctError;
  EXPECT_EQ(lOutcome.clChunks, 3);
  // The last answer gave 102, and its text becomes the outcome's info.
  EXPECT_EQ(lOutcome.clLastHandle, 102);
  EXPECT_EQ(lOutcome.ctInfo, "C:\\Dokumente\\Brief.pdf");
  EXPECT_EQ(Checksum(lReceived), Checksum(lDocument));
  const TJson lLine = TJson::parse(lOutcome.JsonLine());
  EXPECT_EQ(lLine["action"], "push");
  EXPECT_EQ(lLine["ok"], true);
  EXPECT_EQ(lLine["chunks"], 3);
}

TEST_F(SessionHost, PushOverridesBreakTheFirstChunkAndARefusalStopsThePush) {
  StartHost();
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  struct TqorCase {
    const char* ctName;
    TqorPushOverrides ccOverrides;
    std::int32_t clTotal;
    std::int32_t clHandle;
  };
  TqorPushOverrides lUnknown;
  lUnknown.cbUnknownHandle = true;
  TqorPushOverrides lWrong;
  lWrong.clWrongTotal = 3;
  // cbUnknownHandle makes the first chunk carry TqorSessionHost::clUnknownHandle in place of 0.
  // clWrongTotal makes it announce 3 instead of the real 200000.
  const TqorCase laCases[] = {{"unknown handle", lUnknown, 200000, TqorSessionHost::clUnknownHandle},
                              {"wrong total", lWrong, 3, 0}};
  for (const TqorCase& c : laCases) {
    SCOPED_TRACE(c.ctName);
    auto lPush = std::async(std::launch::async, [&] {
      return ccHost->PushDocument(ctAnna, QByteArray(200000, 'p'), "SAVE=x.bin", c.ccOverrides);
    });
    const auto lRequest = lUser->ccPeer.Receive(10s);
    ASSERT_TRUE(lRequest);
    EXPECT_EQ(lRequest->ParamAs<TqorProtocolIntegerParam>(0)->Value(), c.clTotal);
    EXPECT_EQ(lRequest->ParamAs<TqorProtocolIntegerParam>(1)->Value(), c.clHandle);
    // The client refuses the first chunk, after which the push ends with one chunk sent and an
    // error that mentions the refusal.
    lUser->Answer(*lRequest, [](TqorProtocolCommand& pcAnswer) {
      pcAnswer.Add<TqorProtocolBooleanParam>(false);
      pcAnswer.Add<TqorProtocolIntegerParam>(0);
      pcAnswer.Add<TqorProtocolStringParam>(std::string());
    });
    const TqorPushOutcome lOutcome = lPush.get();
    EXPECT_FALSE(lOutcome.cbOk);
    EXPECT_EQ(lOutcome.clChunks, 1);
    EXPECT_NE(lOutcome.ctError.find("refused"), std::string::npos) << lOutcome.ctError;
  }
}

TEST_F(SessionHost, PullGathersTheChunksTheClientSends) {
  StartHost();
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  const std::string lDocument = RandomBytes(102400 + 17, 5);
  // Pull passes the info text to the client unchanged, "../" included; only the stored file's name
  // is reduced.
  auto lPull = std::async(std::launch::async, [&] { return ccHost->Pull(ctAnna, "LOAD=../scan.pdf"); });
  // The first request asks with handle 0; the second repeats the 55 the client returned.
  const std::int32_t laHandles[] = {0, 55};
  for (std::size_t lRound = 0; lRound < 2; ++lRound) {
    const auto lRequest = lUser->ccPeer.Receive(10s);
    ASSERT_TRUE(lRequest);
    ASSERT_EQ(lRequest->Command(), 37);
    EXPECT_EQ(lRequest->ParamAs<TqorProtocolStringParam>(0)->Value(), "LOAD=../scan.pdf");
    EXPECT_EQ(lRequest->ParamAs<TqorProtocolIntegerParam>(1)->Value(), laHandles[lRound]);
    lUser->Answer(*lRequest, [&](TqorProtocolCommand& pcAnswer) {
      pcAnswer.Add<TqorProtocolBooleanParam>(true);
      pcAnswer.Add<TqorProtocolIntegerParam>(55);
      pcAnswer.Add<TqorProtocolIntegerParam>(static_cast<std::int32_t>(lDocument.size()));
      // 102417 bytes come as 102400 and then 17, since substr stops at the end of the document.
      pcAnswer.Add<TqorProtocolStreamParam>(QByteArray::fromStdString(lDocument.substr(lRound * 102400, 102400)));
    });
  }
  const TqorPullOutcome lOutcome = lPull.get();
  ASSERT_TRUE(lOutcome.cbOk) << lOutcome.ctError;
  EXPECT_EQ(lOutcome.clSize, static_cast<std::int64_t>(lDocument.size()));
  EXPECT_EQ(lOutcome.ctFile.parent_path(), ccHost->PullFolder());
  // A six-character prefix, then "-" and the last part of the info, with "LOAD=" and the "../"
  // gone.
  EXPECT_EQ(lOutcome.ctFile.filename().string().substr(6), "-scan.pdf");
  EXPECT_EQ(Checksum(ReadFile(lOutcome.ctFile)), Checksum(lDocument));
}

TEST_F(SessionHost, PullStopsAtAnswersThatCannotBeTrusted) {
  StartHost();
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  struct TqorCase {
    const char* ctName;
    bool cbOnlyBoolean;
    std::int32_t clTotal;
    int clChunkBytes;
    const char* ctError;
  };
  // Each case answers the first request once, with a flaw the pull must stop at: only the boolean,
  // a negative total, 11 bytes against a total of 10, a chunk over 102400, or an empty chunk that
  // makes no progress.
  const TqorCase laCases[] = {
      {"no running transfer", true, 0, 0, "no transfer"},
      {"negative size", false, -5, 0, "out of range"},
      {"chunk past the size", false, 10, 11, "past the announced size"},
      {"chunk larger than 102400", false, 300000, 102401, "larger than"},
      {"no progress", false, 10, 0, "empty chunk"},
  };
  for (const TqorCase& c : laCases) {
    SCOPED_TRACE(c.ctName);
    auto lPull = std::async(std::launch::async, [&] { return ccHost->Pull(ctAnna, "LOAD=x"); });
    const auto lRequest = lUser->ccPeer.Receive(10s);
    ASSERT_TRUE(lRequest);
    lUser->Answer(*lRequest, [&](TqorProtocolCommand& pcAnswer) {
      pcAnswer.Add<TqorProtocolBooleanParam>(true);
      if (c.cbOnlyBoolean) return;
      pcAnswer.Add<TqorProtocolIntegerParam>(9);
      pcAnswer.Add<TqorProtocolIntegerParam>(c.clTotal);
      // Handle 9, the case's total and its chunk follow the boolean in the order that a full pull
      // answer uses.
      pcAnswer.Add<TqorProtocolStreamParam>(QByteArray(c.clChunkBytes, 'q'));
    });
    const TqorPullOutcome lOutcome = lPull.get();
    EXPECT_FALSE(lOutcome.cbOk);
    EXPECT_NE(lOutcome.ctError.find(c.ctError), std::string::npos) << lOutcome.ctError;
  }
  // No case left a file behind; the folder may not even have been created.
  EXPECT_TRUE(!std::filesystem::exists(ccHost->PullFolder()) || std::filesystem::is_empty(ccHost->PullFolder()));
}

TEST_F(SessionHost, UsersThatAreNotThereOrDoNotAnswer) {
  TqorSessionHostOptions lOptions;
  // One-second timeouts keep the unanswered CheckAlive below short.
  lOptions.clAnswerTimeoutSeconds = 1;
  lOptions.clFileNameTimeoutSeconds = 1;
  StartHost(lOptions);
  const std::string lNobody = "nobody@example.org";
  // Every host request aimed at a user with no connection fails with the same error.
  const std::vector<TqorSessionOutcome> laAbsent = {ccHost->PushDocument(lNobody, "x", "i"),
                                                    ccHost->Terminate(lNobody),
                                                    ccHost->OpenURL(lNobody, "https://x"),
                                                    ccHost->AskFileName(lNobody, ifrSave, "*.pdf", "pdf"),
                                                    ccHost->Pull(lNobody, "i"),
                                                    ccHost->CheckAlive(lNobody)};
  for (const TqorSessionOutcome& lOutcome : laAbsent) {
    EXPECT_FALSE(lOutcome.cbOk) << lOutcome.ctAction;
    EXPECT_EQ(lOutcome.ctError, "user not connected") << lOutcome.ctAction;
  }
  // Connected, but the client keeps quiet.
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  // The test does not answer the check-alive request, so after the timeout the outcome reports
  // neither success nor life.
  const TqorAliveOutcome lAlive = ccHost->CheckAlive(ctAnna);
  EXPECT_FALSE(lAlive.cbOk);
  EXPECT_FALSE(lAlive.cbAlive);
  EXPECT_NE(lAlive.ctError.find("no answer"), std::string::npos) << lAlive.ctError;
}

// A question that waits for a person ends at once when the client goes.
TEST_F(SessionHost, AWaitingRequestEndsWhenTheChannelCloses) {
  TqorSessionHostOptions lOptions;
  // A 60-second timeout for the file-name question, so an outcome within 10s can only come from
  // the closed channel.
  lOptions.clFileNameTimeoutSeconds = 60;
  StartHost(lOptions);
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  auto lAsk = std::async(std::launch::async, [&] { return ccHost->AskFileName(ctAnna, ifrLoad, "*.pdf", "pdf"); });
  const auto lRequest = lUser->ccPeer.Receive(10s);
  ASSERT_TRUE(lRequest);
  EXPECT_EQ(lRequest->Command(), 35);
  const auto lStart = std::chrono::steady_clock::now();
  // Dropping the user closes its channel and connection while AskFileName is still waiting.
  lUser.reset();
  const TqorFileNameOutcome lOutcome = lAsk.get();
  EXPECT_LT(std::chrono::steady_clock::now() - lStart, 10s);
  EXPECT_FALSE(lOutcome.cbOk);
  EXPECT_EQ(lOutcome.ctError, "user not connected");
  EXPECT_TRUE(WaitEvent("closed"));
  // The closed connection also removes the user.
  EXPECT_TRUE(ccHost->Users().ccUsers.empty());
}

TEST_F(SessionHost, PeriodicCheckAliveReportsEachUser) {
  TqorSessionHostOptions lOptions;
  // Checks run every second, and the first message the registered client receives is the
  // check-alive request with command 30.
  lOptions.clCheckAliveSeconds = 1;
  StartHost(lOptions);
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  const auto lRequest = lUser->ccPeer.Receive(10s);
  ASSERT_TRUE(lRequest);
  EXPECT_EQ(lRequest->Command(), 30);
  lUser->Answer(*lRequest, [](TqorProtocolCommand& pcAnswer) { pcAnswer.Add<TqorProtocolBooleanParam>(true); });
  const auto lEvent = WaitEvent("check_alive");
  ASSERT_TRUE(lEvent);
  EXPECT_EQ((*lEvent)["user"], ctAnna);
  EXPECT_EQ((*lEvent)["alive"], true);
}

namespace {

// A control client on the Unix socket.
class TqorTestControlClient {
 public:
  explicit TqorTestControlClient(const std::filesystem::path& ptPath) : ccSocket(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un lAddress{};
    lAddress.sun_family = AF_UNIX;
    // sun_path is copied with one byte to spare. The zero-initialized address keeps that last byte
    // as the terminator, so a longer path is cut rather than overrunning the field.
    std::strncpy(lAddress.sun_path, ptPath.c_str(), sizeof lAddress.sun_path - 1);
    if (::connect(ccSocket.Get(), reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) != 0) {
      throw std::runtime_error("cannot connect to the control socket");
    }
  }
  void Send(const std::string& ptLines) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send counts as a
    // failure too.
    if (::send(ccSocket.Get(), ptLines.data(), ptLines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ptLines.size())) {
      throw std::runtime_error("control send failed");
    }
  }
  // The next line that is (pbEvent) or is not an event line, or nullopt after plWait.
  std::optional<TJson> Next(bool pbEvent, std::chrono::milliseconds plWait = 10s) {
    // One deadline for the whole call rather than one per read, so partial reads cannot stretch
    // the wait past plWait.
    const auto lDeadline = std::chrono::steady_clock::now() + plWait;
    while (true) {
      const std::size_t lEnd = ctBuffer.find('\n');
      if (lEnd != std::string::npos) {
        // Complete lines are parsed one at a time. A line of the other kind is erased and skipped,
        // so an event that comes while an outcome is awaited is lost to later Event calls.
        TJson lLine = TJson::parse(ctBuffer.substr(0, lEnd));
        ctBuffer.erase(0, lEnd + 1);
        if (lLine.contains("event") != pbEvent) continue;
        return lLine;
      }
      const auto lLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(lDeadline - std::chrono::steady_clock::now());
      pollfd lWatch{ccSocket.Get(), POLLIN, 0};
      // poll waits only for the time left; no data in time, or a deadline already passed, gives
      // nullopt.
      if (lLeft <= 0ms || ::poll(&lWatch, 1, static_cast<int>(lLeft.count())) <= 0) return std::nullopt;
      char laBuffer[4096];
      const ssize_t lRead = ::read(ccSocket.Get(), laBuffer, sizeof laBuffer);
      // Zero means the server closed the socket; either that or an error ends the wait.
      if (lRead <= 0) return std::nullopt;
      ctBuffer.append(laBuffer, static_cast<std::size_t>(lRead));
    }
  }
  std::optional<TJson> Outcome() { return Next(false); }
  std::optional<TJson> Event() { return Next(true); }

 private:
  TqorFd ccSocket;
  std::string ctBuffer;
};

}  // namespace

TEST_F(SessionHost, ControlSocketAnswersEveryLine) {
  TqorSessionHostOptions lOptions;
  lOptions.clAnswerTimeoutSeconds = 1;
  StartHost(lOptions);
  auto lUser = ConnectAs(ctAnna, "Geheim!");
  TqorSessionControl lControl(*ccHost);
  // The socket lives in the fixture's temporary folder and goes with it.
  const std::filesystem::path lPath = ccState.Path() / "control.sock";
  TqorControlSocket lSocket(lPath, lControl);
  lSocket.Start();
  struct stat lMode {};
  ASSERT_EQ(::lstat(lPath.c_str(), &lMode), 0);
  // The control socket must be readable and writable by its owner only.
  EXPECT_EQ(lMode.st_mode & 0777, 0600u);

  TqorTestControlClient lClient(lPath);
  // Seven requests in one send, the last ended by CRLF; each is answered by its own outcome line,
  // in the order sent.
  lClient.Send(R"({"action":"users","id":1})"
               "\n"
               R"({"action":"check_alive","user":"ANNA@example.org"})"
               "\n"
               "{not json\n"
               R"({"action":"dance","user":"anna@example.org"})"
               "\n"
               R"({"action":"push","user":"anna@example.org","info":"x"})"
               "\n"
               R"({"action":"misbehave","silent_commands":[30],"refuse_registration":"yes"})"
               "\n"
               R"({"action":"misbehave","silent_commands":[31,33]})"
               "\r\n");
  const auto lUsers = lClient.Outcome();
  ASSERT_TRUE(lUsers);
  EXPECT_EQ((*lUsers)["users"], TJson::array({ctAnna}));
  EXPECT_EQ((*lUsers)["id"], 1);
  // The mail is matched regardless of letter case; with a one-second answer timeout, the
  // unanswered check-alive comes back failed.
  const auto lAlive = lClient.Outcome();  // the peer does not answer here
  ASSERT_TRUE(lAlive);
  EXPECT_EQ((*lAlive)["action"], "check_alive");
  EXPECT_EQ((*lAlive)["ok"], false);
  EXPECT_EQ((*lAlive)["alive"], false);
  // In order: the broken JSON line, the unknown action "dance", a push naming neither file nor
  // text, and a misbehave whose refuse_registration is not a boolean.
  const char* laErrors[] = {"not valid JSON", "unknown action", "either \"file\" or \"text\"", "true or false"};
  for (const char* lError : laErrors) {
    const auto lOutcome = lClient.Outcome();
    ASSERT_TRUE(lOutcome) << lError;
    EXPECT_EQ((*lOutcome)["ok"], false);
    EXPECT_NE((*lOutcome)["error"].get<std::string>().find(lError), std::string::npos) << *lOutcome;
  }
  const auto lSwitches = lClient.Outcome();
  ASSERT_TRUE(lSwitches);
  // The CRLF line is taken as a line, and its switches replace the silent commands entirely.
  EXPECT_EQ((*lSwitches)["silent_commands"], TJson::array({31, 33}));
  EXPECT_EQ(ccHost->Misbehaviour().ccSilentCommands, (std::vector<int>{31, 33}));

  // Broadcast reaches connected control clients as an event line, which Event picks out.
  lSocket.Broadcast(R"({"event":"upload","user":"anna@example.org"})");
  const auto lEvent = lClient.Event();
  ASSERT_TRUE(lEvent);
  EXPECT_EQ((*lEvent)["event"], "upload");

  // A request that waits for the client; the check-alive above was left unanswered.
  lClient.Send(R"({"action":"terminate","user":"anna@example.org"})"
               "\n");
  // The peer first receives the check-alive request from earlier, still unanswered in its queue,
  // and only then the terminate request with command 32.
  const auto lUnanswered = lUser->ccPeer.Receive(10s);
  ASSERT_TRUE(lUnanswered);
  EXPECT_EQ(lUnanswered->Command(), 30);
  const auto lTerminate = lUser->ccPeer.Receive(10s);
  ASSERT_TRUE(lTerminate);
  EXPECT_EQ(lTerminate->Command(), 32);
  // 32 is not among the silent commands set above, so the client's true comes back as the
  // outcome's "answer".
  lUser->Answer(*lTerminate, [](TqorProtocolCommand& pcAnswer) { pcAnswer.Add<TqorProtocolBooleanParam>(true); });
  const auto lTerminated = lClient.Outcome();
  ASSERT_TRUE(lTerminated);
  EXPECT_EQ((*lTerminated)["ok"], true);
  EXPECT_EQ((*lTerminated)["answer"], true);

  lSocket.Stop();
  // Stop removes the socket file from the folder.
  EXPECT_FALSE(std::filesystem::exists(lPath));
}
