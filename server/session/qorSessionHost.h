#pragma once
// The session host: what the session server does with a client once its
// protocol channel is open. It registers the client as a user of the
// configuration, answers the client's requests, keeps the documents the
// client uploads, checks now and then that the client is alive, and lets a
// program drive a connected user: push a document, pull one, open a URL, ask
// for a file name, end the session.
//
// Requests the client sends (answered on the connection's I/O thread):
//   10 register (mail, password, session id): true and the user's tunnel
//      host, tunnel port, mode, remote login and start command, or only false
//   30 alive: true;  32 the client ends: true
//   33 scanner profiles: true and one text per profile; false before 10
//   31 one chunk of an upload: accepted and the handle for the next chunk.
//      A complete upload is stored in <state folder>/uploads/ as
//      "<sequence>-<safe name>" with its file info in "<same>.info".
//
// Driving a user: every call below names the user by mail (ASCII case does
// not matter); the channel that registered last for that mail is used. The
// calls block until the client answered or the timeout of the options passed,
// and must be made on a thread of the caller's own, never in a callback of the
// server (an I/O thread would wait for an answer only it could read). Texts
// are UTF-8 here and Windows-1252 on the wire. A user that is not connected
// gives an outcome with the error "user not connected".
//
// Events (one JSON object per line, through OnEvent):
//   {"event":"registered","user":...,"session":...}
//   {"event":"registration_refused","user":...,"reason":...}
//   {"event":"closed","user":...}            a registered channel has gone
//   {"event":"client_terminate","user":...}  the client sent 32
//   {"event":"upload","user":...,"info":...,"size":...,"file":...}
//   {"event":"upload_dropped","user":...,"info":...,"handle":...,"reason":...}
//   {"event":"check_alive","user":...,"alive":true|false}
//   {"event":"unanswered","user":...,"command":...}  a misbehaviour switch held the answer back
//
// Lifetime: make the host, set OnEvent, Attach it to a session server that
// has not started yet, start that server. Stop (or destroy) the server before
// the host is destroyed; Stop of the host before that ends the calls waiting
// for clients at once and refuses new ones.

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorServerConfig.h"
#include "qorSessionOutcome.h"
#include "qorProtocolCommands.h"
#include "qorProtocolTypes.h"

class TqorSessionServer;
class TqorProtocolServerEndpoint;
class TqorTicker;

struct TqorSessionHostOptions {
  std::filesystem::path ctStateFolder;  // uploads/ and pulls/ are made below it; empty: the working folder
  int clCheckAliveSeconds = 0;          // <= 0: no periodic check
  int clCheckAliveTimeoutSeconds = 15;
  int clAnswerTimeoutSeconds = 15;     // every request but the file-name questions
  int clFileNameTimeoutSeconds = 300;  // a person chooses the file
  int clUploadIdleSeconds = 30;        // an upload without a chunk for this long is dropped
  int clMaxUploadsPerChannel = 8;
  TqorSessionMisbehaviour ccMisbehaviour;

  // The settings of the configuration's "session_server" section (defaults without one).
  static TqorSessionHostOptions FromConfig(const TqorServerConfig& pcConfig);
};

// How a push breaks the protocol on purpose.
struct TqorPushOverrides {
  std::optional<std::int32_t> clWrongTotal;  // announced instead of the real size
  bool cbUnknownHandle = false;              // the first chunk names clUnknownHandle instead of 0
};

class TqorSessionHost {
 public:
  // Named by a push with cbUnknownHandle; no client counts its handles that far.
  static constexpr std::int32_t clUnknownHandle = 2147483647;

  // Uses the users of pcConfig.
  TqorSessionHost(TqorServerConfig pcConfig, TqorSessionHostOptions pcOptions);
  ~TqorSessionHost();  // Stop
  TqorSessionHost(const TqorSessionHost&) = delete;
  TqorSessionHost& operator=(const TqorSessionHost&) = delete;

  // Takes the server's OnProtocolChannel and OnProtocolChannelClosed, and
  // sets its banner delay from the misbehaviour switches; before the server
  // starts.
  void Attach(TqorSessionServer& pcServer);
  void Stop();

  // One event line; set before Attach. Calls are serialised and come from any
  // thread, I/O threads included: the handler must return promptly.
  std::function<void(const std::string& ptJsonLine)> OnEvent;

  // Command 31 in chunks of 102400 bytes: the first with handle 0, each next
  // with the handle the client answered; stops at the first chunk the client
  // refuses or leaves unanswered. An empty document goes as one empty chunk.
  TqorPushOutcome PushDocument(const std::string& ptMail, const QByteArray& pcBytes, const std::string& ptInfo,
                               const TqorPushOverrides& pcOverrides = {});
  TqorPushOutcome PushFile(const std::string& ptMail, const std::filesystem::path& ptFile, const std::string& ptInfo,
                           const TqorPushOverrides& pcOverrides = {});
  // Command 32; "answer" is the client's Boolean.
  TqorAnswerOutcome Terminate(const std::string& ptMail);
  // Command 34.
  TqorAnswerOutcome OpenURL(const std::string& ptMail, const std::string& ptUrl);
  // Command 35 (load) or 36 (save), waiting clFileNameTimeoutSeconds.
  TqorFileNameOutcome AskFileName(const std::string& ptMail, TqorFileRequestType peType, const std::string& ptFilter,
                                  const std::string& ptDefaultExtension);
  // Command 37 until the announced size has come: the first with handle 0,
  // each next with the handle the client answered. Stored in
  // <state folder>/pulls/ as "<sequence>-<safe name of the file info>".
  TqorPullOutcome Pull(const std::string& ptMail, const std::string& ptInfo);
  // Command 30.
  TqorAliveOutcome CheckAlive(const std::string& ptMail);
  // The mails of the registered users, sorted, each once.
  TqorUsersOutcome Users() const;
  // True once ptMail is registered, false when plWait passed first.
  bool WaitForUser(const std::string& ptMail, std::chrono::milliseconds plWait) const;

  TqorSessionMisbehaviour Misbehaviour() const;
  // Also the banner delay of the attached server, for connections to come.
  void SetMisbehaviour(TqorSessionMisbehaviour pcSwitches);
  const TqorSessionHostOptions& Options() const { return ccOptions; }
  std::filesystem::path UploadFolder() const { return ccOptions.ctStateFolder / "uploads"; }
  std::filesystem::path PullFolder() const { return ccOptions.ctStateFolder / "pulls"; }

 private:
  struct TqorPeer;
  using TqorPeerPtr = std::shared_ptr<TqorPeer>;
  using TqorChunkReader = std::function<bool(QByteArray& pcChunk, int plCount, std::string& ptError)>;

  // Server callbacks, on the I/O thread.
  void ChannelOpened(TqorProtocolServerEndpoint& pcEndpoint);
  void ChannelClosed(TqorProtocolServerEndpoint& pcEndpoint);
  void HandleRequest(const TqorPeerPtr& pcPeer, const TqorCommandPtr& pcCommand);
  void HandleRegister(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand);
  void HandleProfiles(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand);
  void HandleUpload(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand);
  void AnswerBoolean(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand, bool pbValue);

  // Housekeeping threads.
  void CheckAllAlive();
  void DropIdleUploads();

  // The channel for ptMail, or null with the outcome failed.
  TqorPeerPtr Begin(TqorSessionOutcome& pcOutcome, const std::string& ptMail) const;
  // Sends and waits; false with the outcome failed when no answer came.
  bool Ask(TqorPeer& pcPeer, const TqorCommandPtr& pcCommand, int plTimeoutSeconds, TqorSessionOutcome& pcOutcome);
  TqorPushOutcome PushChunks(TqorPushOutcome pcOutcome, const TqorPeerPtr& pcPeer, std::int64_t plSize,
                             const std::string& ptInfo, const TqorPushOverrides& pcOverrides,
                             const TqorChunkReader& pcRead);
  bool CheckPeer(TqorPeer& pcPeer);
  std::string MailOf(const TqorPeer& pcPeer) const;

  void Emit(const std::string& ptEvent, const std::string& ptUser, const nlohmann::ordered_json& pcFields) const;

  const TqorServerConfig ccConfig;
  const TqorSessionHostOptions ccOptions;
  mutable std::mutex ccLock;  // the fields below
  mutable std::condition_variable ccRegistered;
  std::vector<TqorPeerPtr> ccPeers;
  std::uint64_t clRegistrations = 0;
  TqorSessionMisbehaviour ccMisbehaviour;
  TqorSessionServer* ccServer = nullptr;  // not owned; set by Attach, outlives the host's use of it
  bool cbStopping = false;
  mutable std::mutex ccEventLock;  // serialises OnEvent
  std::unique_ptr<TqorTicker> ccSweeper;
  std::unique_ptr<TqorTicker> ccAliveChecker;
};
