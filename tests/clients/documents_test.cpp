// Documents between the session starter and a server on loopback: pushed
// (31), pulled (37), uploaded (31 the other way), file names, URLs, scanner
// profiles, and the client's watch over a server that went quiet.
#include "qorAppData.h"
#include "qorSpoolDevice.h"
#include "starter_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSet>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Deterministic contents from a seed: byte i is seed + 31*i + i/512, cut to a char. For seed 'a',
// byte 0 is 'a' and byte 1 is 'a'+31. A missing, repeated or shifted chunk therefore changes the
// hash.
QByteArray Document(qsizetype plSize, char pcSeed) {
  QByteArray lData(plSize, Qt::Uninitialized);
  for (qsizetype i = 0; i < plSize; ++i) lData[i] = static_cast<char>(pcSeed + i * 31 + (i >> 9));
  return lData;
}

// Hex SHA-256 digest, so documents of any size compare as one short value.
QByteArray Sha(const QByteArray& pcData) { return QCryptographicHash::hash(pcData, QCryptographicHash::Sha256).toHex(); }

// Builds command 31 as a server pushes a document: the total size, the handle (0 opens a new
// transfer), the chunk bytes and the info text, in that parameter order.
TqorCommandPtr Chunk(int plTotal, int plHandle, const QByteArray& pcChunk, const std::string& ptInfo) {
  auto c = std::make_shared<TqorProtocolCommand>(31);
  c->Add<TqorProtocolIntegerParam>(plTotal);
  c->Add<TqorProtocolIntegerParam>(plHandle);
  c->Add<TqorProtocolStreamParam>(pcChunk);
  c->Add<TqorProtocolStringParam>(ptInfo);
  return c;
}

// Command 37 asks the client for a file: the info text, then the handle, 0 for the first request.
TqorCommandPtr Pull(const std::string& ptInfo, int plHandle) {
  auto c = std::make_shared<TqorProtocolCommand>(37);
  c->Add<TqorProtocolStringParam>(ptInfo);
  c->Add<TqorProtocolIntegerParam>(plHandle);
  return c;
}

// Reads answer parameters while allowing a null answer, a missing index or a parameter of another
// type. BoolOf then gives false and IntOf gives -999, which no test expects, so the check fails
// instead of crashing.
bool BoolOf(const TqorCommandPtr& c, int i) {
  const auto* p = c ? c->ParamAs<TqorProtocolBooleanParam>(i) : nullptr;
  return p != nullptr && p->Value();
}
int IntOf(const TqorCommandPtr& c, int i) {
  const auto* p = c ? c->ParamAs<TqorProtocolIntegerParam>(i) : nullptr;
  return p != nullptr ? p->Value() : -999;
}

class DocumentsFixture : public StarterFixture {
 protected:
  // A one-second transfer timeout keeps the expiry tests short. SetUp connects and waits for
  // clStarted to reach 1 before any test sends commands.
  void SetUp() override {
    StarterFixture::SetUp();
    ccClient.SetTransferTimeout(1);
    ccClient.OnFileReceived = [this](TqorRDPStarterClient&, const QString& ptInfo, QIODevice& pcStream,
                                     TqorEventState& peState) {
      // The threaded call can ask for a second, synced call by setting the state to iesAquireSync.
      // The tests expect both calls to hash the whole document, so the stream must read from its
      // start each time.
      ccReceived.push_back({ptInfo, Sha(pcStream.readAll()), peState});
      if (peState == iesThreaded && cbAskSecondCall) peState = iesAquireSync;
    };
    ASSERT_TRUE(ccClient.Connect(10)) << ccClient.LastError().toStdString();
    ASSERT_TRUE(PumpUntil([&] { return clStarted == 1; }));
  }

  // Pushes a document as a server does: chunks of 102400 bytes, the first
  // with handle 0, each next one with the handle of the previous answer.
  bool Push(const QByteArray& pcData, const std::string& ptInfo) {
    // The do loop sends one chunk even for an empty document. For example, 204801 bytes go as
    // 102400, 102400 and 1 with handles 0, h and h. Push returns false at the first refused chunk.
    int lHandle = 0;
    qsizetype lSent = 0;
    do {
      const QByteArray lPart = pcData.mid(lSent, clDocumentChunkSize);
      TqorCommandPtr a = ServerSends(Chunk(static_cast<int>(pcData.size()), lHandle, lPart, ptInfo));
      if (!BoolOf(a, 0)) return false;
      lHandle = IntOf(a, 1);
      lSent += lPart.size();
    } while (lSent < pcData.size());
    return true;
  }

  struct TReceived {
    QString ctInfo;
    QByteArray ctSha;
    TqorEventState ceState;
  };
  std::vector<TReceived> ccReceived;
  // Read by the file handler on its first call to ask for the second, synced call.
  bool cbAskSecondCall = false;
};

}  // namespace

TEST_F(DocumentsFixture, PushedDocumentsArriveWholeOnceOrTwiceAsTheHandlerAsks) {
  struct {
    qsizetype size;
    bool second;
  } const lCases[] = {{0, false}, {1, true}, {102400, false}, {2 * 102400 + 1, true}};
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.size);
    ccReceived.clear();
    cbAskSecondCall = c.second;
    const QByteArray lDoc = Document(c.size, 'a');
    ASSERT_TRUE(Push(lDoc, "SAVE=bericht.pdf"));
    ASSERT_TRUE(PumpUntil([&] { return ccReceived.size() == (c.second ? 2u : 1u); }));
    // Pumps 50 ms more, so an unwanted extra call would show before the count is checked.
    PumpUntil([] { return false; }, milliseconds(50));
    ASSERT_EQ(ccReceived.size(), c.second ? 2u : 1u) << "raised once, or twice when a second call was asked for";
    for (const TReceived& r : ccReceived) {
      EXPECT_EQ(r.ctInfo, QStringLiteral("SAVE=bericht.pdf"));
      EXPECT_EQ(r.ctSha, Sha(lDoc));
    }
    EXPECT_EQ(ccReceived[0].ceState, iesThreaded);
    if (c.second) {
      EXPECT_EQ(ccReceived[1].ceState, iesSynced);
    }
    // The transfer is counted until its last handler call has returned, which can come after the
    // wait above.
    EXPECT_TRUE(PumpUntil([&] { return ccClient.TransferCount() == 0; })) << "the buffer is freed after the last call";
  }
}

TEST_F(DocumentsFixture, ChunksThatDoNotFitTheTransferAreRefused) {
  const QByteArray lPart = Document(100, 'x');
  // First chunk opens a transfer of 300 bytes.
  TqorCommandPtr a = ServerSends(Chunk(300, 0, lPart, "SAVE=a"));
  // The transfer of 300 bytes opened with 100 stays open through the cases below, and its handle
  // must not be disturbed by them.
  ASSERT_TRUE(BoolOf(a, 0));
  const int lHandle = IntOf(a, 1);
  EXPECT_GT(lHandle, 0);

  struct {
    const char* what;
    int total;
    int handle;
    qsizetype bytes;
  } const lCases[] = {
      {"a handle never issued", 300, lHandle + 1000, 10},
      {"a negative total", -5, 0, 10},
      {"a chunk of a new transfer larger than its total", 10, 0, 11},
  };
  // Each refusal answers false, the handle exactly as it was sent, and an empty string as the
  // third parameter.
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.what);
    TqorCommandPtr r = ServerSends(Chunk(c.total, c.handle, Document(c.bytes, 'y'), "SAVE=b"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(BoolOf(r, 0));
    EXPECT_EQ(IntOf(r, 1), c.handle) << "the handle as received";
    ASSERT_NE(r->ParamAs<TqorProtocolStringParam>(2), nullptr);
    EXPECT_TRUE(r->ParamAs<TqorProtocolStringParam>(2)->Value().empty());
  }
  // More bytes than announced: refused and the transfer dropped.
  EXPECT_FALSE(BoolOf(ServerSends(Chunk(300, lHandle, Document(201, 'z'), "SAVE=a")), 0));
  // The 201 bytes above would make 100 + 201 = 301, past the announced 300. After that refusal the
  // handle is gone, so even a fitting chunk for it is refused.
  EXPECT_FALSE(BoolOf(ServerSends(Chunk(300, lHandle, Document(10, 'z'), "SAVE=a")), 0)) << "dropped";
  EXPECT_TRUE(ccReceived.empty());
}

TEST_F(DocumentsFixture, AChunkForAnExpiredTransferIsRefused) {
  TqorCommandPtr a = ServerSends(Chunk(300, 0, Document(100, 'x'), "SAVE=a"));
  ASSERT_TRUE(BoolOf(a, 0));
  const int lHandle = IntOf(a, 1);
  EXPECT_EQ(ccClient.TransferCount(), 1);
  // Transfer timeout is 1 s in this fixture; the sweep runs every 500 ms.
  ASSERT_TRUE(PumpUntil([&] { return ccClient.TransferCount() == 0; }, seconds(3)));
  // After the sweep removed it, the handle that was valid a moment ago is refused.
  EXPECT_FALSE(BoolOf(ServerSends(Chunk(300, lHandle, Document(100, 'x'), "SAVE=a")), 0));
}

// A document past the spool's memory limit goes to an owner-only file in
// the program's temporary folder, which is gone once the document was
// handled, and also when its transfer ran out half-way.
TEST_F(DocumentsFixture, ALargeDocumentIsSpooledToAFileThatGoesWithItsTransfer) {
  // Only files that appear after lBefore are counted, so files already in the shared folder do not
  // disturb the checks.
  const QDir lSpoolDir(AppData().TempFolder(QStringLiteral("Documents")));
  const auto Files = [&] {
    const QStringList l = lSpoolDir.entryList(QDir::Files);
    return QSet<QString>(l.begin(), l.end());
  };
  const QSet<QString> lBefore = Files();
  // The size passes the memory limit by three chunks and 17 bytes, so the spool moves to a file
  // while the transfer runs.
  const qsizetype lSize = TqorSpoolDevice::clDefaultMemoryLimit + 3 * clDocumentChunkSize + 17;
  const QByteArray lDoc = Document(lSize, 's');

  // Half-way, then silence: the file is there, then gone with the transfer.
  int lHandle = 0;
  // Sends every chunk but the last: the loop stops once at most one chunk is left. The transfer
  // stays open until the timeout removes it.
  for (qsizetype lSent = 0; lSent < lSize - clDocumentChunkSize; lSent += clDocumentChunkSize) {
    TqorCommandPtr a = ServerSends(Chunk(static_cast<int>(lSize), lHandle, lDoc.mid(lSent, clDocumentChunkSize), "SAVE=x"));
    ASSERT_TRUE(BoolOf(a, 0));
    lHandle = IntOf(a, 1);
  }
  // Exactly one new file holds the half-sent document.
  EXPECT_EQ((Files() - lBefore).size(), 1) << "spooled";
  ASSERT_TRUE(PumpUntil([&] { return ccClient.TransferCount() == 0; }, seconds(3)));
  EXPECT_TRUE((Files() - lBefore).isEmpty()) << "removed when the transfer ran out";

  // Whole: the handler reads it all, the file goes after the last call.
  for (const bool lSecond : {false, true}) {
    // Whether the handler is called once or twice, the file must be gone after its last call.
    SCOPED_TRACE(lSecond);
    ccReceived.clear();
    cbAskSecondCall = lSecond;
    ASSERT_TRUE(Push(lDoc, "SAVE=gross.bin"));
    ASSERT_TRUE(PumpUntil([&] { return ccReceived.size() == (lSecond ? 2u : 1u); }));
    for (const TReceived& r : ccReceived) EXPECT_EQ(r.ctSha, Sha(lDoc));
    ASSERT_TRUE(PumpUntil([&] { return ccClient.TransferCount() == 0; }));
    EXPECT_TRUE((Files() - lBefore).isEmpty()) << "removed when the document was handled";
  }
}

TEST_F(DocumentsFixture, PulledFilesGoOutInChunksAndTheTransferEnds) {
  for (const qsizetype lSize : {qsizetype{0}, qsizetype{1}, qsizetype{102400}, qsizetype{2 * 102400 + 1}}) {
    SCOPED_TRACE(lSize);
    const QByteArray lFile = Document(lSize, 'p');
    QString lAsked;
    // The handler writes the whole file into the stream. The client then hands it out one chunk
    // per request.
    ccClient.OnFileLoad = [&](TqorRDPStarterClient&, const QString& ptInfo, QIODevice& pcStream, TqorEventState&) {
      lAsked = ptInfo;
      pcStream.write(lFile);
    };
    QByteArray lGot;
    int lHandle = 0;
    int lRequests = 0;
    // Each answer carries true, the handle, the total size and one chunk of at most 102400 bytes.
    // The next request sends the handle back. Size 0 still takes one request, which returns an
    // empty chunk.
    do {
      TqorCommandPtr a = ServerSends(Pull("LOAD=brief.odt", lHandle));
      ASSERT_TRUE(BoolOf(a, 0));
      ASSERT_EQ(a->ParamCount(), 4);
      lHandle = IntOf(a, 1);
      EXPECT_EQ(IntOf(a, 2), lSize);
      const QByteArray& lChunk = a->ParamAs<TqorProtocolStreamParam>(3)->Value();
      EXPECT_LE(lChunk.size(), 102400);
      lGot += lChunk;
      ++lRequests;
    } while (lGot.size() < lSize);
    EXPECT_EQ(lAsked, QStringLiteral("LOAD=brief.odt"));
    EXPECT_EQ(Sha(lGot), Sha(lFile));
    // (size + 102399) / 102400 is the chunk count rounded up, and at least 1: 0 gives 1, 102400
    // gives 1, and 204801 gives 3.
    EXPECT_EQ(lRequests, std::max<qsizetype>(1, (lSize + 102399) / 102400));
    EXPECT_EQ(ccClient.TransferCount(), 0) << "gone after its last chunk";
    // The handle no longer runs: only Boolean true.
    EXPECT_EQ(ServerSends(Pull("LOAD=brief.odt", lHandle))->ParamCount(), 1);
  }
}

// A server that opens transfer after transfer, or announces more than fits,
// must not make this client hold documents without bound: beyond the caps a
// push is answered false with the handle as received, a pull with true alone.
TEST_F(DocumentsFixture, TransfersBeyondTheCapsAreRefusedWhileTheRunningOnesComplete) {
  ccClient.SetTransferTimeout(30);  // the running transfers outlive a slow run
  // The text after the five characters "LOAD=" is read as a size, so each pull loads a file of
  // exactly that size.
  ccClient.OnFileLoad = [](TqorRDPStarterClient&, const QString& ptInfo, QIODevice& pcStream, TqorEventState&) {
    pcStream.write(Document(ptInfo.mid(5).toLongLong(), 'p'));  // "LOAD=<size>"
  };
  // Shared with the handler: the client logs until the fixture disconnects it.
  struct TLog {
    std::mutex ccLock;
    int clRefusals = 0;
  };
  const auto lLog = std::make_shared<TLog>();
  // Capturing the shared_ptr by value keeps the counter alive as long as the handler, whatever the
  // test body's scope.
  ccClient.OnDebug = [lLog](TqorBaseProtocolClient&, const QString& m, TqorEventState&) {
    std::lock_guard l(lLog->ccLock);
    if (m.startsWith(QStringLiteral("Übertragung abgelehnt"))) ++lLog->clRefusals;
  };
  const auto lRefusals = [lLog] {
    std::lock_guard l(lLog->ccLock);
    return lLog->clRefusals;
  };

  struct TRun {
    bool pull;
    qsizetype size;
  };
  // In the first two cases four transfers fill a limit of four. In the byte cases, 600 + 400 fills
  // 1000 exactly, and a pull of 102401 plus a push of 100 fills 102501 exactly, so one more byte
  // goes past.
  struct {
    const char* what;
    int maxRunning;
    qint64 maxBytes;
    std::vector<TRun> running;
    TRun beyond;
  } const lCases[] = {
      {"a fifth push", 4, 1 << 20, {{false, 200}, {true, 102401}, {false, 200}, {false, 200}}, {false, 200}},
      {"a fifth pull", 4, 1 << 20, {{false, 200}, {false, 200}, {true, 102401}, {false, 200}}, {true, 10}},
      {"a push past the bytes", 4, 1000, {{false, 600}, {false, 400}}, {false, 1}},
      {"a pull past the bytes", 4, 102401 + 100, {{true, 102401}, {false, 100}}, {true, 1}},
  };
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.what);
    ccClient.SetTransferLimits(c.maxRunning, c.maxBytes);
    ccReceived.clear();
    // Every running transfer gets its first chunk or request and stays open.
    struct TOpen {
      QByteArray data;
      int handle;
      QByteArray got;
    };
    std::vector<TOpen> lOpen;
    for (const TRun& r : c.running) {
      // A pulled file is what the handler loads, a pushed one differs from the others.
      TOpen o{Document(r.size, r.pull ? 'p' : static_cast<char>('a' + lOpen.size())), 0, {}};
      // A push sends only its first size/2 bytes, and a pull of 102401 gets one full chunk with
      // one byte left, so every running transfer stays open.
      TqorCommandPtr a = r.pull ? ServerSends(Pull("LOAD=" + std::to_string(r.size), 0))
                                : ServerSends(Chunk(static_cast<int>(r.size), 0, o.data.left(r.size / 2), "SAVE=d"));
      ASSERT_TRUE(BoolOf(a, 0));
      o.handle = IntOf(a, 1);
      ASSERT_GT(o.handle, 0);
      if (r.pull) o.got = a->ParamAs<TqorProtocolStreamParam>(3)->Value();
      lOpen.push_back(o);
    }
    ASSERT_EQ(ccClient.TransferCount(), static_cast<int>(c.running.size()));

    const int lRefusedBefore = lRefusals();
    const std::string lBeyondInfo = "LOAD=" + std::to_string(c.beyond.size);
    const QByteArray lBeyond = Document(c.beyond.size, 'z');
    if (c.beyond.pull) {
      TqorCommandPtr a = ServerSends(Pull(lBeyondInfo, 0));
      ASSERT_TRUE(a);
      EXPECT_TRUE(BoolOf(a, 0));
      EXPECT_EQ(a->ParamCount(), 1) << "true alone: no handle, size or chunk";
    } else {
      TqorCommandPtr a = ServerSends(Chunk(static_cast<int>(c.beyond.size), 0, lBeyond.left(1), "SAVE=z"));
      ASSERT_TRUE(a);
      EXPECT_FALSE(BoolOf(a, 0));
      // The refused push had handle 0, and 0 is what comes back.
      EXPECT_EQ(IntOf(a, 1), 0) << "the handle as received";
      ASSERT_NE(a->ParamAs<TqorProtocolStringParam>(2), nullptr);
      EXPECT_TRUE(a->ParamAs<TqorProtocolStringParam>(2)->Value().empty());
    }
    EXPECT_EQ(lRefusals(), lRefusedBefore + 1) << "one log line per refusal";
    EXPECT_EQ(ccClient.TransferCount(), static_cast<int>(c.running.size())) << "the refused one holds nothing";

    // The running ones complete whole.
    std::vector<QByteArray> lPushed;
    // Pulls keep sending their handle until the whole file has arrived. Pushes send the second
    // half, from size/2, so 200 bytes go as 100 and 100.
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      TOpen& o = lOpen[i];
      if (c.running[i].pull) {
        while (o.got.size() < o.data.size()) {
          TqorCommandPtr a = ServerSends(Pull("LOAD=" + std::to_string(o.data.size()), o.handle));
          ASSERT_EQ(IntOf(a, 1), o.handle);
          o.got += a->ParamAs<TqorProtocolStreamParam>(3)->Value();
        }
        EXPECT_EQ(Sha(o.got), Sha(o.data));
      } else {
        const qsizetype lHalf = o.data.size() / 2;
        TqorCommandPtr a = ServerSends(Chunk(static_cast<int>(o.data.size()), o.handle, o.data.mid(lHalf), "SAVE=d"));
        EXPECT_TRUE(BoolOf(a, 0));
        lPushed.push_back(Sha(o.data));
      }
    }
    std::vector<QByteArray> lReceived;
    for (const TReceived& r : ccReceived) lReceived.push_back(r.ctSha);
    // Pushed documents reach the handler in the order their last chunks were sent.
    EXPECT_EQ(lReceived, lPushed);
    ASSERT_TRUE(PumpUntil([&] { return ccClient.TransferCount() == 0; }));

    // With the running ones gone, the refused one fits.
    if (c.beyond.pull) {
      // With nothing running, the same pull now gets the full four-parameter answer and the file
      // the handler loads.
      TqorCommandPtr a = ServerSends(Pull(lBeyondInfo, 0));
      ASSERT_TRUE(a);
      ASSERT_EQ(a->ParamCount(), 4);
      EXPECT_EQ(Sha(a->ParamAs<TqorProtocolStreamParam>(3)->Value()), Sha(Document(c.beyond.size, 'p')));
    } else {
      EXPECT_TRUE(Push(lBeyond, "SAVE=z"));
    }
    EXPECT_TRUE(PumpUntil([&] { return ccClient.TransferCount() == 0; }));
  }
}

// Reserve sets a transfer's share rather than adding to it. HeldBytes is the sum of current
// shares, a request that would make the sum pass the cap is refused, and a refused request keeps
// the old share. Example: A holds 600 and B asks 401, giving 1001, refused. B then asks 400,
// giving exactly 1000, granted. A asking 600 again stays at 1000.
TEST(DocumentTransferList, ReservationsStayWithinTheCapWhateverTheServerAnnounces) {
  TqorTimeoutList lTimeouts;
  TqorDocumentTransferList lList(lTimeouts);
  // At most three transfers and 1000 bytes held at once.
  lList.SetLimits(3, 1000);
  const TqorDocumentTransferPtr lA = lList.Create(30);
  const TqorDocumentTransferPtr lB = lList.Create(30);
  ASSERT_TRUE(lA && lB);
  struct {
    const char* what;
    TqorDocumentTransfer* transfer;
    qint64 bytes;
    bool reserved;
    qint64 heldAfter;
  } const lSteps[] = {
      {"a first share", lA.get(), 600, true, 600},
      {"one byte past the cap", lB.get(), 401, false, 600},
      {"exactly up to the cap", lB.get(), 400, true, 1000},
      {"a share replaced is not counted twice", lA.get(), 600, true, 1000},
      {"a share that would grow past the cap keeps the old one", lA.get(), 601, false, 1000},
      {"the largest size there is", lB.get(), std::numeric_limits<qint64>::max(), false, 1000},
      {"a negative size", lB.get(), -1, false, 1000},
      {"a share given back", lB.get(), 0, true, 600},
  };
  for (const auto& s : lSteps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(lList.Reserve(*s.transfer, s.bytes), s.reserved);
    EXPECT_EQ(lList.HeldBytes(), s.heldAfter);
  }
  const TqorDocumentTransferPtr lC = lList.Create(30);
  ASSERT_TRUE(lC);
  EXPECT_EQ(lList.Create(30), nullptr) << "a fourth beyond a cap of three";
  // Finishing A frees both its slot and its 600 bytes. B gave its share back earlier, so nothing
  // is held.
  EXPECT_TRUE(lList.Finish(lA));
  EXPECT_EQ(lList.HeldBytes(), 0) << "a finished transfer's share is free again";
  EXPECT_NE(lList.Create(30), nullptr) << "room for one again";
}

TEST_F(DocumentsFixture, FileNamesAndURLsAreAnsweredOnTheGUIThread) {
  // The handler compares its thread with the test's own, which pumps the events.
  const std::thread::id lGui = std::this_thread::get_id();
  struct {
    int command;
    bool cancel;
  } const lCases[] = {{35, false}, {36, false}, {35, true}};
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.command);
    TqorFileRequestType lType{};
    QString lFilter, lDefault;
    ccClient.OnRequestFileName = [&](TqorRDPStarterClient&, TqorFileRequestType t, const QString& f,
                                     const QString& d, QString& n, bool& cancel) {
      EXPECT_EQ(std::this_thread::get_id(), lGui);
      lType = t;
      lFilter = f;
      lDefault = d;
      n = QStringLiteral("/home/anna/Brief.pdf");
      cancel = c.cancel;
    };
    auto r = std::make_shared<TqorProtocolCommand>(static_cast<std::uint8_t>(c.command));
    r->Add<TqorProtocolStringParam>("PDF (*.pdf)|*.pdf");
    r->Add<TqorProtocolStringParam>("pdf");
    TqorCommandPtr a = ServerSends(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(lType, c.command == 35 ? ifrLoad : ifrSave);
    EXPECT_EQ(lFilter, QStringLiteral("PDF (*.pdf)|*.pdf"));
    EXPECT_EQ(lDefault, QStringLiteral("pdf"));
    // The answer is true and the chosen name, or false alone when the handler cancelled.
    EXPECT_EQ(BoolOf(a, 0), !c.cancel);
    if (c.cancel) {
      EXPECT_EQ(a->ParamCount(), 1) << "a cancelled request carries only false";
    } else {
      ASSERT_EQ(a->ParamCount(), 2);
      EXPECT_EQ(a->ParamAs<TqorProtocolStringParam>(1)->Value(), "/home/anna/Brief.pdf");
    }
  }

  QString lURL;
  ccClient.OnOpenURL = [&](TqorRDPStarterClient&, const QString& u) { lURL = u; };
  auto u = std::make_shared<TqorProtocolCommand>(34);
  u->Add<TqorProtocolStringParam>("https://example.org/\xe4");
  // The byte 0xE4 in the sent text is expected to arrive as ä, so this string is read in a
  // single-byte code page, not UTF-8.
  EXPECT_TRUE(BoolOf(ServerSends(u), 0));
  // The URL handler may run after the answer, so the test waits for it.
  EXPECT_TRUE(PumpUntil([&] { return !lURL.isEmpty(); }));
  EXPECT_EQ(lURL, QStringLiteral("https://example.org/ä"));
}

TEST_F(DocumentsFixture, CheckAliveIsAnsweredWhileTheGUIThreadIsBusy) {
  // ccEndpoint is read under ccLock, the lock the fixture's other code uses for it.
  TqorProtocolServerEndpoint* e;
  {
    std::lock_guard l(ccLock);
    e = ccEndpoint;
  }
  auto c = std::make_shared<TqorProtocolCommand>(30);
  c->SetTimeout(5);
  bool lAlive = false;
  // The test thread blocks in join and pumps no events, so the answer to command 30 can only come
  // if the client sends it without the GUI thread.
  std::thread t([&] { lAlive = e->Send(c) && BoolOf(c, 0); });
  t.join();  // the GUI thread serves nothing meanwhile
  EXPECT_TRUE(lAlive);
}

// The server side of uploads: assembles chunks per handle, or refuses.
class UploadFixture : public DocumentsFixture {
 protected:
  void SetUp() override {
    // Set before DocumentsFixture::SetUp, so the handler is in place before the client connects.
    ccHandler = [this](TqorProtocolServerEndpoint& s, const TqorCommandPtr& c) {
      if (c->Command() == 33) {
        c->ClearParams();
        c->Add<TqorProtocolBooleanParam>(true);
        // Command 33 answers true followed by one string per configured profile name.
        for (const char* p : ccProfiles) c->Add<TqorProtocolStringParam>(p);
        s.SendAnswer(c);
        return true;
      }
      if (c->Command() != 31) return false;
      std::lock_guard l(ccUploadLock);
      ccChunkSizes.push_back(c->ParamAs<TqorProtocolStreamParam>(2)->Value().size());
      ccHandlesSeen.push_back(IntOf(c, 1));
      // Counts the chunk first and then refuses every chunk after the first clRefuseAt. With
      // clRefuseAt 1, the second chunk is refused.
      if (clRefuseAt >= 0 && static_cast<int>(ccChunkSizes.size()) > clRefuseAt) {
        c->ClearParams();
        c->Add<TqorProtocolBooleanParam>(false);
        s.SendAnswer(c);
        return true;
      }
      // Claims the command without answering, so the client waits for its request timeout.
      if (cbSilent) return true;
      int lHandle = IntOf(c, 1);
      // Each new upload gets the next handle, starting at 41.
      if (lHandle == 0) lHandle = ++clLastHandle;
      ccUploads[lHandle] += c->ParamAs<TqorProtocolStreamParam>(2)->Value();
      c->ClearParams();
      c->Add<TqorProtocolBooleanParam>(true);
      c->Add<TqorProtocolIntegerParam>(lHandle);
      s.SendAnswer(c);
      return true;
    };
    DocumentsFixture::SetUp();
  }

  std::mutex ccUploadLock;
  std::map<int, QByteArray> ccUploads;
  std::vector<qsizetype> ccChunkSizes;
  std::vector<int> ccHandlesSeen;
  int clLastHandle = 40;
  int clRefuseAt = -1;
  bool cbSilent = false;
  std::vector<const char*> ccProfiles;
};

TEST_F(UploadFixture, UploadsArriveWholeInChunksCarryingTheHandle) {
  for (const qsizetype lSize : {qsizetype{0}, qsizetype{1}, qsizetype{102400}, qsizetype{2 * 102400 + 1}}) {
    SCOPED_TRACE(lSize);
    {
      std::lock_guard l(ccUploadLock);
      ccUploads.clear();
      ccChunkSizes.clear();
      ccHandlesSeen.clear();
    }
    const QByteArray lDoc = Document(lSize, 'u');
    // SendDocument returns only after the server side has handled the chunks, so the maps can be
    // checked right away.
    EXPECT_TRUE(ccClient.SendDocument(QStringLiteral("SCAN=Scan/seite1.pdf"), lDoc));
    std::lock_guard l(ccUploadLock);
    if (lSize == 0) {
      EXPECT_TRUE(ccChunkSizes.empty()) << "an empty document sends nothing";
      continue;
    }
    ASSERT_EQ(ccUploads.size(), 1u);
    EXPECT_EQ(Sha(ccUploads.begin()->second), Sha(lDoc));
    const int lHandle = ccUploads.begin()->first;
    // The first chunk carries handle 0 and every later one the handle the server issued.
    for (std::size_t i = 0; i < ccHandlesSeen.size(); ++i) EXPECT_EQ(ccHandlesSeen[i], i == 0 ? 0 : lHandle);
    if (lSize == 2 * 102400 + 1) {
      EXPECT_EQ(ccChunkSizes, (std::vector<qsizetype>{102400, 102400, 1}));
    }
  }
}

TEST_F(UploadFixture, ARefusedOrUnansweredChunkFailsTheUpload) {
  const QByteArray lDoc = Document(3 * 102400, 'r');
  // The second chunk is refused, so the third is never sent.
  clRefuseAt = 1;
  EXPECT_FALSE(ccClient.SendDocument(QStringLiteral("SCAN=x"), lDoc));
  EXPECT_EQ(ccChunkSizes.size(), 2u) << "stops at the refused chunk";
  clRefuseAt = -1;
  cbSilent = true;
  // A one-second request timeout bounds each unanswered chunk.
  ccClient.SetRequestTimeout(1);
  const auto lStart = steady_clock::now();
  EXPECT_FALSE(ccClient.SendDocument(QStringLiteral("SCAN=x"), lDoc));
  EXPECT_LT(steady_clock::now() - lStart, seconds(5)) << "bounded by the answer time";
}

TEST_F(UploadFixture, NothingIsSentWhileNotConnected) {
  ccClient.Disconnect();
  EXPECT_FALSE(ccClient.SendDocument(QStringLiteral("SCAN=x"), Document(10, 'n')));
  // Neither an upload nor a profile request is sent without a connection.
  EXPECT_FALSE(ccClient.ReadScannerProfiles());
  EXPECT_TRUE(ccChunkSizes.empty());
}

TEST_F(UploadFixture, ScannerProfilesReachTheOwnerOnlyWhenThereAreAny) {
  int lEvents = 0;
  QStringList lGot;
  ccClient.OnScannerProfilesReceived = [&](TqorRDPStarterClient&, const QStringList& l) {
    ++lEvents;
    lGot = l;
  };
  // The profile list is still empty, so the answer is true alone and no event is raised.
  EXPECT_TRUE(ccClient.ReadScannerProfiles());
  EXPECT_EQ(lEvents, 0) << "true without names raises nothing";
  // The byte 0xFC is expected to arrive as ü.
  ccProfiles = {"Scan", "Fax \xfc"};
  EXPECT_TRUE(ccClient.ReadScannerProfiles());
  EXPECT_EQ(lEvents, 1);
  EXPECT_EQ(lGot, (QStringList{QStringLiteral("Scan"), QStringLiteral("Fax ü")}));
}

TEST_F(StarterFixture, AServerThatGoesQuietIsAskedAndThenDropped) {
  // Shared with the handler: the reconnecting client may still ask after
  // this body has ended, until the server stops.
  const auto lChecks = std::make_shared<std::atomic<int>>(0);
  // When set, check-alive requests are still counted but no longer answered.
  const auto lSilent = std::make_shared<std::atomic<bool>>(false);
  ccHandler = [lChecks, lSilent](TqorProtocolServerEndpoint&, const TqorCommandPtr& c) {
    if (c->Command() != 30) return false;
    ++*lChecks;
    // Returning true claims the command, so a silent server swallows it without an answer.
    return lSilent->load();  // silent: swallowed without an answer
  };
  int lDisconnects = 0;
  ccClient.OnDisconnect = [&](TqorBaseProtocolClient&, TqorEventState&) { ++lDisconnects; };
  // Generous answer time: a loaded sanitizer run must not look like a dead server.
  ccClient.SetSilenceWatch(1, 4);
  ASSERT_TRUE(ccClient.Connect(10));
  // A server that answers is asked again and again, and the connection stays up.
  ASSERT_TRUE(PumpUntil([&] { return *lChecks >= 2; }, seconds(10))) << "an answering server is asked again and again";
  EXPECT_TRUE(ccClient.Active());
  EXPECT_EQ(lDisconnects, 0);
  *lSilent = true;
  // Once answers stop, the client must give up the connection by itself within twelve seconds.
  ASSERT_TRUE(PumpUntil([&] { return lDisconnects > 0; }, seconds(12))) << "no answer: the connection counts as lost";
  EXPECT_FALSE(ccClient.Active());
}
