/*
 * Drives TqorBaseProtocolClient through the loopback fixture: answers in four wait modes, message
 * numbering, late answers, and the order and threads of OnCommand calls, including second calls
 * that a handler asks for by rewriting its event state. Further tests cover handler errors,
 * read-budget refusals, uploads, corrupt input, connect and disconnect log lines, reconnecting,
 * queued sending and answering, and the bound on WaitForSent. The last tests use TqorTimeoutList
 * and TqorProtocolResultList alone.
 */
#include "client_fixture.h"
#include "qorHostileCommands.h"
#include "qorProtocolBufferedStreamParam.h"
#include "qorProtocolErrors.h"
#include "wire_helpers.h"

#include <QImage>

#include <algorithm>
#include <atomic>

using namespace std::chrono;

// Each wait mode must bring the answer back into the very command object that was sent, and leave
// no entry behind in the result list.
TEST_F(ClientFixture, RequestGetsItsAnswerInEveryWaitMode) {
  ccClient.Connect(5);
  ASSERT_TRUE(ccClient.Active());
  int lValue = 1;
  for (TqorWaitMode lMode : {iwmWaitFor, iwmLoop, iwmSimple, iwmLoopNew}) {
    ccClient.SetWaitMode(lMode);
    auto lCommand = MakeCommand(33, 15, lValue);
    ASSERT_TRUE(ccClient.Send(lCommand)) << int(lMode);
    EXPECT_EQ(IntOf(*lCommand), lValue + 1000) << int(lMode);
    // A fresh connection numbers from 1 and each send takes the next id, so the fourth mode's
    // command carries id 4, matching lValue.
    EXPECT_EQ(lCommand->MessageID(), lValue) << "ids count from 1";
    EXPECT_EQ(ccClient.ResultList().Count(), 0);
    ++lValue;
  }
}

TEST_F(ClientFixture, SendingWithoutConnectionOrAnswer) {
  auto lCommand = MakeCommand(33, 15, 1);
  EXPECT_FALSE(ccClient.Send(lCommand)) << "not connected";
  EXPECT_EQ(lCommand->MessageID(), 0);
  EXPECT_EQ(ccClient.ResultList().Count(), 0);

  ccClient.Connect(5);
  // No answer expected: numbered from the list, not registered.
  auto lNoAnswer = MakeCommand(30, 0, 1);
  EXPECT_TRUE(ccClient.Send(lNoAnswer));
  EXPECT_EQ(lNoAnswer->MessageID(), 1);
  EXPECT_EQ(ccClient.ResultList().Count(), 0);
  // Timeout -1: registered, not waited for; the answer removes the entry.
  auto lNoWait = MakeCommand(33, -1, 7);
  EXPECT_TRUE(ccClient.Send(lNoWait));
  EXPECT_EQ(lNoWait->MessageID(), 2);
  // Send returned without waiting, so the answer arrives later; once it has removed the entry,
  // 7+1000=1007 is found in the request.
  ASSERT_TRUE(PumpUntil([&] { return ccClient.ResultList().Count() == 0; }));
  EXPECT_EQ(IntOf(*lNoWait), 1007);
}

TEST_F(ClientFixture, LateAnswerIsDiscardedAndNeverWrittenIntoTheRequest) {
  std::mutex lLateLock;
  std::vector<std::thread> lLate;
  // The server answers 1500 ms late from a thread of its own; the threads are kept under a lock
  // and joined below, so none outlives the endpoint s it refers to.
  chServerHandler = [&](TqorProtocolServerEndpoint& s, const TqorCommandPtr& c) {
    std::lock_guard l(lLateLock);
    lLate.emplace_back([&s, c] {
      std::this_thread::sleep_for(milliseconds(1500));
      c->ClearParams();
      c->Add<TqorProtocolIntegerParam>(-1);
      s.SendAnswer(c);
    });
  };
  std::atomic<int> lRequests{0};
  ccClient.OnCommand = [&](TqorBaseProtocolClient&, const TqorCommandPtr&, TqorEventState&) { ++lRequests; };
  ccClient.Connect(5);
  ccClient.SetWaitMode(iwmLoopNew);
  // Timeout 1 against a 1500 ms delay: Send gives up after about a second, hence the 950 to 1400
  // ms window, before the answer is sent.
  auto lCommand = MakeCommand(33, 1, 5);
  const auto lStart = steady_clock::now();
  EXPECT_FALSE(ccClient.Send(lCommand));
  const auto lTook = steady_clock::now() - lStart;
  EXPECT_GE(lTook, milliseconds(950));
  EXPECT_LT(lTook, milliseconds(1400));
  EXPECT_EQ(ccClient.ResultList().Count(), 0);
  {
    std::lock_guard l(lLateLock);
    for (auto& t : lLate) t.join();
  }
  // Serves events for 200 ms so the late answer, sent by now, has had time to reach the client
  // before the checks.
  PumpUntil([] { return false; }, milliseconds(200));
  EXPECT_EQ(IntOf(*lCommand), 5) << "the request keeps its own parameters";
  EXPECT_EQ(lRequests, 0) << "a stray answer never reaches the owner";
}

TEST_F(ClientFixture, CommandsOfOneReadAreDispatchedInOrderOnTheReaderThread) {
  std::mutex lLock;
  std::vector<int> lOrder;
  std::thread::id lThread;
  ccClient.OnCommand = [&](TqorBaseProtocolClient&, const TqorCommandPtr& c, TqorEventState& s) {
    std::lock_guard l(lLock);
    EXPECT_EQ(s, iesThreaded);
    lOrder.push_back(IntOf(*c));
    lThread = std::this_thread::get_id();
  };
  ccClient.Connect(5);
  // The three commands go out in a single raw write so they arrive in one read; ids 4097 to 4099
  // lie in the server's id range.
  std::string lBytes;
  for (int i = 1; i <= 3; ++i) {
    TqorProtocolCommand lCommand(31);
    lCommand.SetMessageID(4096 + i);
    lCommand.SetTimeout(0);
    lCommand.Add<TqorProtocolIntegerParam>(i);
    lBytes += WireOf(lCommand);
  }
  ccTransport.ServerSide()->WriteRaw(lBytes);
  ASSERT_TRUE(PumpUntil([&] { std::lock_guard l(lLock); return lOrder.size() == 3; }));
  std::lock_guard l(lLock);
  EXPECT_EQ(lOrder, (std::vector<int>{1, 2, 3}));
  EXPECT_NE(lThread, std::this_thread::get_id());
}

namespace {

struct TCall {
  TqorEventState state;
  std::thread::id thread;
};

}  // namespace

TEST_F(ClientFixture, SecondCallsRunOnTheirThreadsAndReleaseTheCommandAfterTheLast) {
  for (bool lUseEventThread : {true, false}) {
    SCOPED_TRACE(lUseEventThread ? "event worker" : "event timer");
    ccClient.SetUseEventThread(lUseEventThread);
    std::mutex lLock;
    std::map<int, std::vector<TCall>> lCalls;
    std::map<int, std::weak_ptr<TqorBaseProtocolCommand>> lCommands;
    ccClient.OnCommand = [&](TqorBaseProtocolClient&, const TqorCommandPtr& c, TqorEventState& s) {
      const int lAsk = IntOf(*c);
      {
        std::lock_guard l(lLock);
        lCalls[lAsk].push_back({s, std::this_thread::get_id()});
        // Only a weak pointer is kept, so the test can later see whether the client still holds
        // the command.
        lCommands[lAsk] = c;
      }
      // The integer sent is itself an event state; writing it back asks for the matching second
      // calls, while iesThreaded leaves s unchanged and gets none.
      if (s == iesThreaded) s = static_cast<TqorEventState>(lAsk);
    };
    ccClient.Connect(5);
    const std::thread::id lGui = std::this_thread::get_id();
    for (int lAsk : {iesThreaded, iesAquireSync, iesAquireDefer, iesAquireAll}) {
      ccTransport.ServerSide()->Send(MakeCommand(31, 0, lAsk));
    }
    // Expected calls: iesThreaded 1; iesAquireSync 2, threaded then synced; iesAquireDefer 2,
    // threaded then deferred; iesAquireAll 3, threaded, synced and deferred.
    const auto lDone = [&] {
      std::lock_guard l(lLock);
      return lCalls[iesThreaded].size() == 1 && lCalls[iesAquireSync].size() == 2 &&
             lCalls[iesAquireDefer].size() == 2 && lCalls[iesAquireAll].size() == 3;
    };
    ASSERT_TRUE(PumpUntil(lDone));
    PumpUntil([] { return false; }, milliseconds(50));
    std::lock_guard l(lLock);
    EXPECT_EQ(lCalls[iesThreaded].size(), 1u);
    EXPECT_EQ(lCalls[iesAquireSync][1].state, iesSynced);
    EXPECT_EQ(lCalls[iesAquireSync][1].thread, lGui);
    EXPECT_EQ(lCalls[iesAquireDefer][1].state, iesDefered);
    // With the worker, the deferred call runs neither on the test thread nor on the reader thread
    // of the first call; with the timer it runs on the test thread.
    if (lUseEventThread) {
      EXPECT_NE(lCalls[iesAquireDefer][1].thread, lGui);
      EXPECT_NE(lCalls[iesAquireDefer][1].thread, lCalls[iesAquireDefer][0].thread);
    } else {
      EXPECT_EQ(lCalls[iesAquireDefer][1].thread, lGui);
    }
    std::vector<TqorEventState> lAllStates;
    for (const TCall& c : lCalls[iesAquireAll]) lAllStates.push_back(c.state);
    // The three calls of iesAquireAll may come in any order across threads, so their states are
    // sorted before comparing.
    std::sort(lAllStates.begin(), lAllStates.end());
    EXPECT_EQ(lAllStates, (std::vector<TqorEventState>{iesThreaded, iesSynced, iesDefered}));
    // Each weak pointer must have expired: the client lets go of a command after its last call.
    for (auto& [lAsk, lWeak] : lCommands) EXPECT_TRUE(lWeak.expired()) << "command of " << lAsk << " still alive";
    ccClient.Disconnect();
  }
}

TEST_F(ClientFixture, EventsOfOneKindKeepTheirOrder) {
  // Only synced calls record, and those run on the test thread, as the previous test checks, so
  // lSynced is used without a lock.
  std::vector<int> lSynced;
  ccClient.OnCommand = [&](TqorBaseProtocolClient&, const TqorCommandPtr& c, TqorEventState& s) {
    if (s == iesThreaded) {
      s = iesAquireSync;
    } else {
      lSynced.push_back(IntOf(*c));
    }
  };
  ccClient.Connect(5);
  for (int i = 0; i < 50; ++i) ccTransport.ServerSide()->Send(MakeCommand(31, 0, i));
  ASSERT_TRUE(PumpUntil([&] { return lSynced.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lSynced[i], i);
}

TEST_F(ClientFixture, DisconnectFromASynchronisedSecondCallDoesNotDeadlock) {
  std::atomic<bool> lReturned{false};
  // The synced second call disconnects from inside the client's own dispatch; the test passes only
  // if Disconnect returns there.
  ccClient.OnCommand = [&](TqorBaseProtocolClient& c, const TqorCommandPtr&, TqorEventState& s) {
    if (s == iesThreaded) {
      s = iesAquireSync;
      return;
    }
    c.Disconnect();
    lReturned = true;
  };
  ccClient.Connect(5);
  ccTransport.ServerSide()->Send(MakeCommand(31, 0, 1));
  ASSERT_TRUE(PumpUntil([&] { return lReturned.load(); }));
  EXPECT_FALSE(ccClient.WantActive());
  EXPECT_FALSE(ccClient.Active());
  EXPECT_TRUE(Logged("EventList Cleared"));
}

TEST_F(ClientFixture, HandlerErrorEndsThePassWithoutLosingBufferedCommands) {
  std::vector<int> lSeen;
  std::mutex lLock;
  ccClient.OnCommand = [&](TqorBaseProtocolClient&, const TqorCommandPtr& c, TqorEventState&) {
    std::lock_guard l(lLock);
    lSeen.push_back(IntOf(*c));
    // Throwing on 1 ends the read pass; command 2, read in the same write, must stay buffered
    // rather than be lost.
    if (IntOf(*c) == 1) throw std::runtime_error("handler failed");
  };
  ccClient.Connect(5);
  std::string lBytes;
  for (int i = 1; i <= 2; ++i) {
    TqorProtocolCommand lCommand(31);
    lCommand.SetTimeout(0);
    lCommand.Add<TqorProtocolIntegerParam>(i);
    lBytes += WireOf(lCommand);
  }
  ccTransport.ServerSide()->WriteRaw(lBytes);
  ASSERT_TRUE(PumpUntil([&] { return Logged("ERROR: read pass: handler failed"); }));
  {
    std::lock_guard l(lLock);
    EXPECT_EQ(lSeen, std::vector<int>{1}) << "the pass ends at the failing handler";
  }
  // A new command starts another pass, which first delivers the buffered 2, then 3.
  ccTransport.ServerSide()->Send(MakeCommand(31, 0, 3));
  ASSERT_TRUE(PumpUntil([&] { std::lock_guard l(lLock); return lSeen.size() == 3; }));
  std::lock_guard l(lLock);
  EXPECT_EQ(lSeen, (std::vector<int>{1, 2, 3}));
}

TEST_F(ClientFixture, TheClientRefusesCommandsOverItsReadBudgetAndReadsOn) {
  TqorReadBudget lBudget = ccClient.ReadBudget();
  // Each case below fills a command that this lowered budget must refuse, as the refusal text it
  // expects in the log shows.
  lBudget.clMaxValueBytes = 64 * 1024;
  lBudget.clMaxParams = 8;
  ccClient.SetReadBudget(lBudget);
  std::mutex lLock;
  std::vector<int> lSeen;
  ccClient.OnCommand = [&](TqorBaseProtocolClient&, const TqorCommandPtr& c, TqorEventState&) {
    std::lock_guard l(lLock);
    lSeen.push_back(IntOf(*c));
  };
  ccClient.Connect(5);
  const auto lLogged = [this](const char* ptPart) {
    const auto lLog = Log();
    return std::any_of(lLog.begin(), lLog.end(), [&](const std::string& l) { return l.find(ptPart) != l.npos; });
  };
  int lNext = 1;
  for (const TqorHostileCase& c : HostileCommandCases(1 << 20, 8)) {
    SCOPED_TRACE(c.name);
    // A refused command carries -lNext, so had it reached the owner a negative value would show in
    // lSeen.
    auto lRefused = MakeCommand(31, 0, -lNext);
    c.fill(*lRefused);
    ccTransport.ServerSide()->Send(lRefused);
    ASSERT_TRUE(PumpUntil([&] { return lLogged(c.refusal.c_str()); }));
    // The stream goes on behind the refused command.
    ccTransport.ServerSide()->Send(MakeCommand(31, 0, lNext));
    ASSERT_TRUE(PumpUntil([&] { std::lock_guard l(lLock); return !lSeen.empty() && lSeen.back() == lNext; }));
    ++lNext;
  }
  std::lock_guard l(lLock);
  EXPECT_EQ(lSeen, (std::vector<int>{1, 2, 3, 4})) << "no refused command reached the owner";
}

TEST_F(ClientFixture, TheServerTakesWhatClientsUpload) {
  std::vector<std::string> lKinds;
  // The server names each parameter by its registered class, then answers with no parameters.
  chServerHandler = [&](TqorProtocolServerEndpoint& s, const TqorCommandPtr& c) {
    for (int i = 0; i < c->ParamCount(); ++i) {
      lKinds.push_back(ParamsRegister().ItemByClass(typeid(c->GetParam(i)))->ParamClass().ctName);
    }
    c->ClearParams();
    s.SendAnswer(c);
  };
  ccClient.Connect(5);
  QImage lImage(2, 2, QImage::Format_RGB32);
  lImage.fill(Qt::black);
  auto lUpload = MakeCommand(31, 5, 1);
  lUpload->Add<TqorProtocolStreamParam>(QByteArray(1000, 's'));
  lUpload->Add<TqorProtocolCompressedStreamParam>(QByteArray(1 << 20, 0));
  lUpload->Add<TqorProtocolBitmapParam>(lImage);
  lUpload->Add<TqorProtocolBufferedStreamParam>(QByteArray("x"));
  // Send waits for the answer, which the handler sends only after filling lKinds, so lKinds is
  // complete once Send returns true.
  ASSERT_TRUE(ccClient.Send(lUpload));
  EXPECT_EQ(lKinds, (std::vector<std::string>{"Integer", "Stream", "CompressedStream", "Bitmap", "BufferedStream"}));
}

TEST_F(ClientFixture, CorruptStreamDropsTheConnection) {
  std::atomic<int> lDisconnects{0};
  ccClient.OnDisconnect = [&](TqorBaseProtocolClient&, TqorEventState&) { ++lDisconnects; };
  ccClient.Connect(5);
  // A byte sequence the client cannot parse must end the connection, raising OnDisconnect exactly
  // once.
  ccTransport.ServerSide()->WriteRaw(Bytes("1E 01 00 00 00 0F 00 00 00 00 FF FF FF 7F"));
  ASSERT_TRUE(PumpUntil([&] { return lDisconnects == 1; }));
  EXPECT_FALSE(ccClient.Active());
}

TEST_F(ClientFixture, ConnectAndDisconnectLines) {
  ccClient.Disconnect();
  EXPECT_EQ(Log(), (std::vector<std::string>{"Check Active", "Clear EventList", "EventList Cleared"}));

  ccServer.cbRefuse = true;
  const auto lStart = steady_clock::now();
  // Connect(0) against a refusing server must return at once, log the failure and keep WantActive
  // set.
  ccClient.Connect(0);
  EXPECT_LT(steady_clock::now() - lStart, milliseconds(500));
  EXPECT_TRUE(Logged("Connect Failed"));
  EXPECT_TRUE(ccClient.WantActive());
  // A transport that failed to connect will not turn active: Connect(1)
  // reports it like Connect(0) instead of waiting out its second.
  ccClient.Connect(1);
  const auto lLines = Log();
  EXPECT_EQ(std::count(lLines.begin(), lLines.end(), "Connect Failed"), 2);
  EXPECT_FALSE(ccClient.Active());
  ccServer.cbRefuse = false;
  ccClient.Connect(5);
  EXPECT_TRUE(ccClient.Active());
  ccClient.Disconnect();
  const auto lLog = Log();
  // The last six lines are the ordered steps of disconnecting a live connection.
  const std::vector<std::string> lTail(lLog.end() - 6, lLog.end());
  EXPECT_EQ(lTail, (std::vector<std::string>{"Check Active", "Wait for Sent", "Wait for Disconnect", "ReadThread remove",
                                             "Clear EventList", "EventList Cleared"}));
}

TEST_F(ClientFixture, ReconnectsAfterALossAtTheIntervalOnlyWhenAsked) {
  for (bool lAuto : {false, true}) {
    SCOPED_TRACE(lAuto ? "auto reconnect" : "no auto reconnect");
    ccClient.SetAutoReconnect(lAuto);
    ccClient.SetReconnectInterval(1);
    ccClient.Connect(5);
    ASSERT_TRUE(ccClient.Active());
    const int lBefore = ccTransport.ConnectAttempts();
    ccServer.cbRefuse = true;
    ccTransport.DropFromServer();
    ASSERT_TRUE(PumpUntil([&] { return !ccClient.Active(); }));
    // Refused attempts about every second while the server is away.
    PumpUntil([] { return false; }, milliseconds(2600));
    const int lAttempts = ccTransport.ConnectAttempts() - lBefore;
    if (lAuto) {
      // About 2.6 s at one attempt per second allows 2 attempts, or 3 when the first falls early.
      EXPECT_GE(lAttempts, 2);
      EXPECT_LE(lAttempts, 3);
      ccServer.cbRefuse = false;
      EXPECT_TRUE(PumpUntil([&] { return ccClient.Active(); }, milliseconds(2500)));
    } else {
      EXPECT_EQ(lAttempts, 0);
    }
    ccServer.cbRefuse = false;
    ccClient.Disconnect();
  }
  EXPECT_EQ(TqorBaseProtocolClient().ReconnectInterval(), 5);
}

TEST_F(ClientFixture, QueuedSendingAndAnswering) {
  ccClient.SetLoopMode({ilmReconnect, ilmSend, ilmAnswer});
  std::weak_ptr<TqorBaseProtocolCommand> lAnswered;
  ccClient.OnCommand = [&](TqorBaseProtocolClient& c, const TqorCommandPtr& cmd, TqorEventState& s) {
    if (s == iesThreaded) {
      s = iesAquireSync;
      return;
    }
    // Answered in the second call: the record lets go right after this call,
    // the send list keeps the answer alive until it went out.
    cmd->ClearParams();
    cmd->Add<TqorProtocolIntegerParam>(77);
    c.SendAnswer(cmd);
    lAnswered = cmd;
  };
  ccClient.Connect(5);
  auto lFireAndForget = MakeCommand(30, 0, 1);
  EXPECT_TRUE(ccClient.Send(lFireAndForget));
  auto lRequest = MakeCommand(33, 15, 2);
  EXPECT_TRUE(ccClient.Send(lRequest));
  EXPECT_EQ(IntOf(*lRequest), 1002);

  std::atomic<int> lAnswer{0};
  // The server's Send blocks until answered, and the answer is made in a synced call that runs
  // only while this thread serves events, so the request must come from another thread.
  std::thread lAsk([&] {
    auto c = MakeCommand(35, 5, 0);
    if (ccTransport.ServerSide()->Send(c)) lAnswer = IntOf(*c);
  });
  ASSERT_TRUE(PumpUntil([&] { return lAnswer == 77; }));
  lAsk.join();
  EXPECT_TRUE(PumpUntil([&] { return lAnswered.expired(); }));
  // The client's answer to command 35 ends the server's wait instead of reaching its OnCommand, so
  // only the two client sends were seen.
  EXPECT_EQ(ServerSeen(), (std::vector<int>{30, 33}));
}

TEST_F(ClientFixture, WaitForSentIsBounded) {
  ccClient.SetLoopMode({ilmSend});
  ccClient.Connect(5);
  auto lStart = steady_clock::now();
  ccClient.WaitForSent(10);
  EXPECT_LT(steady_clock::now() - lStart, milliseconds(200)) << "empty list";
  // A stalled transport keeps the next command in the send list, so WaitForSent(1) must give up
  // after about a second and leave it there.
  ccTransport.SetStalled(true);
  EXPECT_TRUE(ccClient.Send(MakeCommand(30, 0, 1)));
  lStart = steady_clock::now();
  ccClient.WaitForSent(1);
  EXPECT_GE(steady_clock::now() - lStart, milliseconds(950));
  EXPECT_LT(steady_clock::now() - lStart, milliseconds(1500)) << "not held up by the stalled send";
  EXPECT_EQ(ccClient.SendListCount(), 1);
  ccTransport.SetStalled(false);
  EXPECT_TRUE(PumpUntil([&] { return ccClient.SendListCount() == 0; }, seconds(20)));
}

TEST(Timeouts, ExpireRefreshAndStop) {
  TqorTimeoutList lList;
  auto lObject = std::make_shared<int>(1);
  std::weak_ptr<int> lWatch = lObject;
  // Timeline: due at 1 s; refreshed at 0.6 s, now due at 1.6 s; checked at 1.2 s, when only 0.6 s
  // have passed, so still watched.
  lList.StartTimeout(lObject, 1);
  std::this_thread::sleep_for(milliseconds(600));
  lList.StartTimeout(lObject, 60);  // refresh; keeps 1 s
  lObject.reset();
  std::this_thread::sleep_for(milliseconds(600));
  lList.CheckTimeouts();
  EXPECT_FALSE(lWatch.expired()) << "refreshed 0.6 s ago";
  EXPECT_TRUE(lList.TimeoutActive(lWatch.lock().get()));
  ASSERT_TRUE(PumpUntil([&] { return lWatch.expired(); }, milliseconds(2000))) << "the 500 ms sweep frees it";
  EXPECT_EQ(lList.Count(), 0);

  auto lKept = std::make_shared<int>(2);
  lList.StartTimeout(lKept, 1);
  // StopTimeout hands the object back once; a second stop finds nothing and returns null.
  EXPECT_EQ(lList.StopTimeout(lKept.get()), lKept);
  EXPECT_EQ(lList.StopTimeout(lKept.get()), nullptr);
  EXPECT_FALSE(lList.TimeoutActive(lKept.get()));

  std::weak_ptr<int> lOwned;
  {
    TqorTimeoutList lShortLived;
    auto o = std::make_shared<int>(3);
    lOwned = o;
    lShortLived.StartTimeout(std::move(o), 100);
  }
  EXPECT_TRUE(lOwned.expired()) << "the list frees what it still watches";
}

TEST(ResultList, IdRangesWrapAround) {
  struct Case {
    TqorIdRange range;
    int first, last;
  };
  // Client ids run from 1 to 4096 and server ids from 4097 to 8192, each wrapping to its start.
  for (const Case& c : {Case{TqorIdRange::Client, 1, 4096}, Case{TqorIdRange::Server, 4097, 8192}}) {
    TqorProtocolResultList lList(c.range);
    EXPECT_EQ(lList.ID(), c.first);
    // The loop uses up first+1 to last-1, so for the client range it takes 2 to 4095, and the next
    // two calls yield 4096 then 1.
    for (int i = c.first + 1; i < c.last; ++i) lList.ID();
    EXPECT_EQ(lList.ID(), c.last);
    EXPECT_EQ(lList.ID(), c.first);
  }
}

TEST(ResultList, HandledEntryIsNoLongerActiveAndCollectedOnce) {
  TqorProtocolResultList lList(TqorIdRange::Client);
  auto lRequest = MakeCommand(33, 15, 1);
  lList.AddCommand(lRequest);
  EXPECT_TRUE(lList.CheckActive(lRequest->MessageID()));
  TqorBaseProtocolCommand lAnswer(33);
  lAnswer.SetMessageID(lRequest->MessageID());
  lAnswer.Add<TqorProtocolIntegerParam>(9);
  // TakeAnswer finds the entry by message id, puts the answer's 9 into the request and marks the
  // entry handled.
  EXPECT_TRUE(lList.TakeAnswer(lAnswer));
  EXPECT_FALSE(lList.CheckActive(lRequest->MessageID()));
  EXPECT_FALSE(lList.TakeAnswer(lAnswer)) << "a second answer finds nobody waiting";
  EXPECT_TRUE(lList.CheckFinished(*lRequest));
  EXPECT_FALSE(lList.CheckFinished(*lRequest));
  EXPECT_EQ(IntOf(*lRequest), 9);
}
