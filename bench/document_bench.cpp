// Documents through the session starter and the reference session server on
// loopback: the upload (SendDocument, command 31 towards the server), the
// time of one chunk and where it goes, the server pushing a document to the
// client (command 31 towards the client, saved as a "SAVE=" document is:
// spooled to a temporary file past a few MB and renamed into place), the
// peak memory of each direction in a process of its own, and scp up to and
// down from a throw-away OpenSSH server, alternating with ours, in the same
// run for comparison (5 runs each; medians with their spread).
//
//   document_bench [MEGABYTES]                          (default 100)
//   document_bench --mode send|receive MEGABYTES [FILE]
//
// The second form is what the first one starts for the memory figures: one
// transfer in a fresh process, then one line with its resident set sizes.
// Without FILE it writes its own document into a temporary folder.
//
// The scp comparison needs /usr/sbin/sshd (bench/setup-openssh installs it);
// without it the comparison is skipped with a message.
#include "qorDocumentFolder.h"
#include "qorProtocolCommandHandler.h"
#include "qorProtocolCommands.h"
#include "qorRDPTunnelServerClient.h"
#include "qorSessionServer.h"
#include "qorSocket.h"
#include "qorTestChild.h"
#include "qorTestPump.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

constexpr qint64 clChunk = clDocumentChunkSize;
constexpr double cdMiB = 1024.0 * 1024.0;
constexpr int clRuns = 5;
const std::string ctUploadInfo = std::string(ctInfoScanner) + "Bench" + ctInfoScannerSeparator + "dokument.bin";
const std::string ctPushInfo = std::string(ctInfoSave) + "dokument.bin";

double Median(std::vector<double> pcValues) {
  if (pcValues.empty()) return 0;
  std::sort(pcValues.begin(), pcValues.end());
  return pcValues[pcValues.size() / 2];
}

std::string RunList(const std::vector<double>& pcValues, const char* ptFormat) {
  std::string lText;
  char lBuf[64];
  for (const double lValue : pcValues) {
    std::snprintf(lBuf, sizeof lBuf, ptFormat, lValue);
    lText += (lText.empty() ? "" : ", ") + std::string(lBuf);
  }
  return lText;
}

// ---- resident set size -----------------------------------------------------------

struct TRss {
  long clNowKb = 0;
  long clPeakKb = 0;  // VmHWM: the most this process ever had resident
};

TRss ReadRss() {
  TRss lRss;
  std::ifstream lStatus("/proc/self/status");
  std::string lLine;
  while (std::getline(lStatus, lLine)) {
    if (lLine.rfind("VmRSS:", 0) == 0) lRss.clNowKb = std::stol(lLine.substr(6));
    if (lLine.rfind("VmHWM:", 0) == 0) lRss.clPeakKb = std::stol(lLine.substr(6));
  }
  return lRss;
}

// ---- the document ----------------------------------------------------------------

// Order-sensitive sum over 8-byte words; blocks whose sizes are multiples of
// 8 give the same value as the whole buffer at once.
class TChecksum {
 public:
  void Add(const char* ppData, qint64 plSize) {
    qint64 lPos = 0;
    for (; lPos + 8 <= plSize; lPos += 8) {
      std::uint64_t lWord;
      std::memcpy(&lWord, ppData + lPos, 8);
      clValue = (clValue ^ lWord) * 0x100000001b3ULL;
    }
    for (; lPos < plSize; ++lPos) clValue = (clValue ^ static_cast<unsigned char>(ppData[lPos])) * 0x100000001b3ULL;
  }
  std::uint64_t Value() const { return clValue; }

 private:
  std::uint64_t clValue = 0xcbf29ce484222325ULL;
};

// Bytes that do not compress (neither side compresses, but nobody should
// wonder): xorshift64*, written in blocks of 1 MiB.
bool WriteDocument(const QString& ptPath, qint64 plSize, std::uint64_t* ppChecksum) {
  QFile lFile(ptPath);
  if (!lFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  std::vector<std::uint64_t> lBlock(1024 * 1024 / 8);
  std::uint64_t lState = 0x9e3779b97f4a7c15ULL;
  TChecksum lSum;
  for (qint64 lDone = 0; lDone < plSize;) {
    for (std::uint64_t& lWord : lBlock) {
      lState ^= lState >> 12;
      lState ^= lState << 25;
      lState ^= lState >> 27;
      lWord = lState * 0x2545f4914f6cdd1dULL;
    }
    const qint64 lCount = std::min<qint64>(plSize - lDone, static_cast<qint64>(lBlock.size() * 8));
    const char* lBytes = reinterpret_cast<const char*>(lBlock.data());
    if (lFile.write(lBytes, lCount) != lCount) return false;
    lSum.Add(lBytes, lCount);
    lDone += lCount;
  }
  if (ppChecksum != nullptr) *ppChecksum = lSum.Value();
  return lFile.flush();
}

// ---- the server and the client ---------------------------------------------------

TqorSessionServerOptions LoopbackOptions() {
  TqorSessionServerOptions lOptions;
  lOptions.ctListenAddress = QStringLiteral("127.0.0.1");
  return lOptions;
}

// A session server on loopback whose protocol channel registers "anna"
// (command 10), takes uploaded chunks (31) without keeping them and answers
// every other request with true; and a session starter logged in to it.
class TBenchSession {
 public:
  TBenchSession() {
    ccServer.OnProtocolChannel = [this](TqorProtocolServerEndpoint& pcEndpoint) {
      {
        std::lock_guard lLock(ccLock);
        ccEndpoint = &pcEndpoint;
      }
      pcEndpoint.OnCommand = [this](TqorProtocolServerEndpoint& pcSender, const TqorCommandPtr& pcCommand) {
        Answer(pcSender, pcCommand);
      };
    };
    ccServer.OnProtocolChannelClosed = [this](TqorProtocolServerEndpoint& pcEndpoint) {
      std::lock_guard lLock(ccLock);
      if (ccEndpoint == &pcEndpoint) ccEndpoint = nullptr;
    };
    try {
      ccServer.Start();
    } catch (const std::exception& e) {
      ctError = QString::fromUtf8(e.what());
      return;
    }
    ccClient.SetHost(QStringLiteral("127.0.0.1"));
    ccClient.SetPort(ccServer.Port());
    ccClient.SetMail(QStringLiteral("anna@example.org"));
    ccClient.SetPasswd(QStringLiteral("x"));
    ccClient.OnStartSession = [this](TqorRDPStarterClient&) { cbStarted = true; };
    ccClient.OnSessionFailed = [this](TqorRDPStarterClient&, TqorSessionFailure, const QString& ptMessage) {
      ctError = ptMessage;
      cbFailed = true;
    };
    ccClient.OnFileReceived = [this](TqorRDPStarterClient&, const QString&, QIODevice& pcStream, TqorEventState&) {
      clReceivedSize = pcStream.size();
      // What the program does with "SAVE=": into the documents folder (a
      // spooled document is renamed into place, on the same file system).
      try {
        ccSaveFolder.Save(QStringLiteral("dokument.bin"), pcStream);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "save failed: %s\n", e.what());
        clReceivedSize = -2;
      }
      cbReceived = true;
    };
    if (!ccClient.Connect(10)) {
      ctError = QStringLiteral("connect failed: ") + ccClient.LastError();
      return;
    }
    if (!PumpUntil([this] { return cbStarted.load() || cbFailed.load(); }, seconds(15)) || !cbStarted) {
      if (ctError.isEmpty()) ctError = QStringLiteral("no session start within 15 s");
      return;
    }
    cbReady = true;
  }
  ~TBenchSession() {
    ccClient.Disconnect();
    ccServer.Stop();
  }
  TBenchSession(const TBenchSession&) = delete;
  TBenchSession& operator=(const TBenchSession&) = delete;

  bool Ready() const { return cbReady; }
  const QString& Error() const { return ctError; }
  TqorRDPStarterClient& Client() { return ccClient; }
  void SetKeepReceived(bool pbKeep) { cbKeepReceived = pbKeep; }

  struct TUpload {
    double cdSeconds = 0;
    qint64 clBytes = 0;  // as counted by the server
    int clChunks = 0;
    double cdHandlerSeconds = 0;
  };

  // SendDocument from the file; nullopt when it failed or the server did
  // not count every byte.
  std::optional<TUpload> Upload(const QString& ptFile) {
    QFile lFile(ptFile);
    if (!lFile.open(QIODevice::ReadOnly)) return std::nullopt;
    clUploaded = 0;
    clUploadChunks = 0;
    clHandlerNs = 0;
    const auto lStart = steady_clock::now();
    const bool lSent = ccClient.SendDocument(QString::fromStdString(ctUploadInfo), lFile);
    TUpload lResult;
    lResult.cdSeconds = duration<double>(steady_clock::now() - lStart).count();
    lResult.clBytes = clUploaded.load();
    lResult.clChunks = clUploadChunks.load();
    lResult.cdHandlerSeconds = static_cast<double>(clHandlerNs.load()) * 1e-9;
    if (!lSent || lResult.clBytes != lFile.size()) return std::nullopt;
    return lResult;
  }

  struct TPush {
    double cdSeconds = 0;
    int clChunks = 0;
  };

  // The server pushes the file as a document, chunk by chunk from the file,
  // from a thread of its own (the I/O thread must not wait for answers);
  // nullopt when a chunk was refused or the client did not get it whole.
  std::optional<TPush> Push(const QString& ptFile, std::uint64_t plChecksum) {
    TqorProtocolServerEndpoint* lEndpoint;
    {
      std::lock_guard lLock(ccLock);
      lEndpoint = ccEndpoint;
    }
    if (lEndpoint == nullptr) return std::nullopt;
    cbReceived = false;
    clReceivedSize = -1;
    TPush lResult;
    const bool lPushed = OffGui([&] { return PushFrom(*lEndpoint, ptFile, lResult); }, minutes(10));
    const qint64 lSize = QFileInfo(ptFile).size();
    if (!lPushed || !cbReceived || clReceivedSize != lSize) return std::nullopt;
    std::lock_guard lLock(ccLock);
    if (cbKeepReceived) {
      // The saved file, read back after the clock stopped.
      QFile lSaved(QDir(ccSaveDir.path()).filePath(QStringLiteral("dokument.bin")));
      if (!lSaved.open(QIODevice::ReadOnly)) return std::nullopt;
      TChecksum lSum;
      std::vector<char> lPiece(1024 * 1024);
      qint64 n = 0;
      while ((n = lSaved.read(lPiece.data(), static_cast<qint64>(lPiece.size()))) > 0) lSum.Add(lPiece.data(), n);
      if (lSum.Value() != plChecksum) return std::nullopt;
    }
    return lResult;
  }

 private:
  // On the server's I/O thread: answers at once, never waits.
  void Answer(TqorProtocolServerEndpoint& pcSender, const TqorCommandPtr& pcCommand) {
    const auto lStart = steady_clock::now();
    const int lId = pcCommand->Command();
    if (lId == ciDocumentChunk) {
      const std::optional<TqorDocumentChunk> lChunk = ReadDocumentChunk(*pcCommand);
      int lAnswerHandle = lChunk ? lChunk->clHandle : 0;
      if (lChunk) {
        if (lAnswerHandle == 0) lAnswerHandle = ++clLastHandle;
        clUploaded += lChunk->ccChunk.size();
        ++clUploadChunks;
      }
      SetDocumentChunkAnswer(*pcCommand, lChunk.has_value(), lAnswerHandle);
    } else if (lId == ciRegister) {
      SetRegisterAnswer(*pcCommand, {"127.0.0.1", ccTunnelTarget.Port(), 0, "anna", "x"});
    } else {
      SetBooleanAnswer(*pcCommand, true);
    }
    pcSender.SendAnswer(pcCommand);
    if (lId == ciDocumentChunk) clHandlerNs += duration_cast<nanoseconds>(steady_clock::now() - lStart).count();
  }

  // Chunks of the client's size: Integer total, Integer handle (0 first,
  // then the one the client answered), Stream chunk, String file info.
  static bool PushFrom(TqorProtocolServerEndpoint& pcEndpoint, const QString& ptFile, TPush& pcResult) {
    QFile lFile(ptFile);
    if (!lFile.open(QIODevice::ReadOnly)) return false;
    const qint64 lSize = lFile.size();
    int lHandle = 0;
    qint64 lSent = 0;
    const auto lStart = steady_clock::now();
    try {
      do {
        const QByteArray lPart = lFile.read(std::min(clChunk, lSize - lSent));
        TqorCommandPtr lCommand = MakeDocumentChunkCommand({static_cast<int>(lSize), lHandle, lPart, ctPushInfo});
        lCommand->SetTimeout(15);
        if (!pcEndpoint.Send(lCommand)) return false;
        const std::optional<TqorDocumentChunkAnswer> lAnswer = ReadDocumentChunkAnswer(*lCommand);
        if (!lAnswer || !lAnswer->cbAccepted || !lAnswer->clHandle) return false;
        lHandle = *lAnswer->clHandle;
        lSent += lPart.size();
        ++pcResult.clChunks;
      } while (lSent < lSize);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "push failed: %s\n", e.what());
      return false;
    }
    pcResult.cdSeconds = duration<double>(steady_clock::now() - lStart).count();
    return true;
  }

  // A bound loopback port for the registration to name; the forward the
  // client opens for it is never used here.
  class TPortHolder {
   public:
    TPortHolder() : ccFd(ListenLoopback(0)), clPort(LocalPort(ccFd.Get())) {}
    int Port() const { return clPort; }

   private:
    TqorFd ccFd;
    int clPort = 0;
  };

  TPortHolder ccTunnelTarget;
  TqorSessionServer ccServer{LoopbackOptions()};
  TqorRDPStarterClient ccClient;  // after the server: goes first
  std::mutex ccLock;
  TqorProtocolServerEndpoint* ccEndpoint = nullptr;
  QTemporaryDir ccSaveDir;
  TqorDocumentFolder ccSaveFolder{ccSaveDir.path()};
  std::atomic<bool> cbKeepReceived{true};
  std::atomic<bool> cbReceived{false};
  std::atomic<qint64> clReceivedSize{-1};
  std::atomic<bool> cbStarted{false};
  std::atomic<bool> cbFailed{false};
  bool cbReady = false;
  QString ctError;
  std::atomic<int> clLastHandle{40};
  std::atomic<qint64> clUploaded{0};
  std::atomic<int> clUploadChunks{0};
  std::atomic<std::int64_t> clHandlerNs{0};
};

// ---- the parts of one chunk, measured alone --------------------------------------

// SendDocument's read of one chunk from the file (page cache warm).
double ReadSecondsPerChunk(const QString& ptFile) {
  QFile lFile(ptFile);
  if (!lFile.open(QIODevice::ReadOnly)) return 0;
  int lChunks = 0;
  qint64 lBytes = 0;
  const auto lStart = steady_clock::now();
  while (true) {
    const QByteArray lPart = lFile.read(clChunk);
    if (lPart.isEmpty()) break;
    lBytes += lPart.size();
    ++lChunks;
  }
  const double lSeconds = duration<double>(steady_clock::now() - lStart).count();
  return lChunks > 0 && lBytes > 0 ? lSeconds / lChunks : 0;
}

QByteArray SampleChunk() {
  QByteArray lChunk(static_cast<qsizetype>(clChunk), Qt::Uninitialized);
  for (qsizetype i = 0; i < lChunk.size(); ++i) lChunk[i] = static_cast<char>(i * 131 + (i >> 7));
  return lChunk;
}

TqorCommandPtr ChunkCommand(const QByteArray& pcChunk) {
  TqorCommandPtr lCommand = MakeDocumentChunkCommand({100 * 1024 * 1024, 41, pcChunk, ctUploadInfo});
  lCommand->SetTimeout(15);
  return lCommand;
}

// The command SendDocument builds for one chunk, and its bytes (Write).
double EncodeSecondsPerChunk(int plRounds) {
  const QByteArray lChunk = SampleChunk();
  std::size_t lSink = 0;
  const auto lStart = steady_clock::now();
  for (int i = 0; i < plRounds; ++i) {
    TqorCommandPtr lCommand = ChunkCommand(lChunk);
    lCommand->Write();
    lSink += static_cast<std::size_t>(lCommand->Size());
  }
  const double lSeconds = duration<double>(steady_clock::now() - lStart).count();
  return lSink > 0 ? lSeconds / plRounds : 0;
}

// What the receiving end does with the bytes of one chunk: fed in pieces of
// the endpoints' read buffer (8 KiB), cut out, parameters parsed.
double DecodeSecondsPerChunk(int plRounds) {
  TqorCommandPtr lSource = ChunkCommand(SampleChunk());
  lSource->Write();
  const std::uint8_t* lBytes = lSource->Data();
  const int lSize = lSource->Size();
  TqorBaseProtocolCommandHandler lReader;
  std::size_t lSink = 0;
  const auto lStart = steady_clock::now();
  for (int i = 0; i < plRounds; ++i) {
    for (int lPos = 0; lPos < lSize; lPos += 8192) lReader.AddData(lBytes + lPos, std::min(8192, lSize - lPos));
    std::unique_ptr<TqorBaseProtocolCommand> lCommand = lReader.ReadCommand();
    if (!lCommand) return 0;
    lCommand->ReadParams();
    lSink += static_cast<std::size_t>(lCommand->ParamCount());
  }
  const double lSeconds = duration<double>(steady_clock::now() - lStart).count();
  return lSink > 0 ? lSeconds / plRounds : 0;
}

// A request with an answer and no payload (33: the server answers true):
// the floor under every chunk's round trip.
double EmptyRoundTripSeconds(TqorRDPStarterClient& pcClient, int plRounds) {
  std::vector<double> lTimes;
  for (int i = 0; i < plRounds; ++i) {
    const auto lStart = steady_clock::now();
    if (!pcClient.ReadScannerProfiles()) return 0;
    lTimes.push_back(duration<double>(steady_clock::now() - lStart).count());
  }
  return Median(lTimes);
}

// ---- child processes ---------------------------------------------------------------

// Runs a program to its end within plLimit: its exit code, -1 when it did not
// end in time (it is killed then) or could not start; what it printed goes to
// ptOutput.
int RunQuietly(const std::vector<std::string>& pcArgv, milliseconds plLimit, std::string& ptOutput) {
  try {
    TqorTestChild lChild(pcArgv, {});
    lChild.CloseStdin();
    const int lExit = lChild.WaitExit(plLimit);
    ptOutput = lChild.ReadAtLeast(std::string::npos, milliseconds(100)) + lChild.Errors();
    return lExit;
  } catch (const std::exception& e) {
    ptOutput = e.what();
    return -1;
  }
}

std::string ReadText(const QString& ptPath) {
  QFile lFile(ptPath);
  return lFile.open(QIODevice::ReadOnly) ? lFile.readAll().toStdString() : std::string();
}

// ---- peak memory: one transfer in a fresh process ---------------------------------

struct TMemory {
  long clBaselineKb = 0;
  long clPeakKb = 0;
  double cdRate = 0;
};

// The line a child prints and the parent reads back.
std::optional<TMemory> ParseMemoryLine(const std::string& ptText) {
  const std::size_t lAt = ptText.find("baseline_kb=");
  TMemory lMemory;
  if (lAt == std::string::npos ||
      std::sscanf(ptText.c_str() + lAt, "baseline_kb=%ld peak_kb=%ld mbps=%lf", &lMemory.clBaselineKb,
                  &lMemory.clPeakKb, &lMemory.cdRate) != 3) {
    return std::nullopt;
  }
  return lMemory;
}

int RunMemoryMode(const std::string& ptMode, qint64 plSize, QString ptFile) {
  std::optional<QTemporaryDir> lOwnDir;
  std::uint64_t lChecksum = 0;
  if (ptFile.isEmpty()) {
    lOwnDir.emplace();
    ptFile = lOwnDir->filePath(QStringLiteral("dokument.bin"));
    if (!lOwnDir->isValid() || !WriteDocument(ptFile, plSize, &lChecksum)) {
      std::fprintf(stderr, "cannot write the document\n");
      return 1;
    }
  }
  if (QFileInfo(ptFile).size() != plSize) {
    std::fprintf(stderr, "%s does not hold %lld bytes\n", qPrintable(ptFile), static_cast<long long>(plSize));
    return 1;
  }
  TBenchSession lSession;
  if (!lSession.Ready()) {
    std::fprintf(stderr, "session: %s\n", qPrintable(lSession.Error()));
    return 1;
  }
  lSession.SetKeepReceived(false);  // the client's own buffer only
  const TRss lBefore = ReadRss();
  double lSeconds = 0;
  if (ptMode == "send") {
    const auto lUpload = lSession.Upload(ptFile);
    if (!lUpload) {
      std::fprintf(stderr, "upload failed\n");
      return 1;
    }
    lSeconds = lUpload->cdSeconds;
  } else {
    const auto lPush = lSession.Push(ptFile, lChecksum);
    if (!lPush) {
      std::fprintf(stderr, "receive failed\n");
      return 1;
    }
    lSeconds = lPush->cdSeconds;
  }
  const TRss lAfter = ReadRss();
  std::printf("mode=%s mb=%.0f baseline_kb=%ld peak_kb=%ld mbps=%.1f\n", ptMode.c_str(),
              static_cast<double>(plSize) / cdMiB, lBefore.clNowKb, lAfter.clPeakKb,
              static_cast<double>(plSize) / cdMiB / lSeconds);
  std::printf("%s: resident before the transfer %.1f MB, peak %.1f MB = %.2f x the document\n", ptMode.c_str(),
              static_cast<double>(lBefore.clNowKb) / 1024.0, static_cast<double>(lAfter.clPeakKb) / 1024.0,
              static_cast<double>(lAfter.clPeakKb) * 1024.0 / static_cast<double>(plSize));
  std::fflush(stdout);
  return 0;
}

std::optional<TMemory> MeasureMemoryInChild(const char* ptMode, qint64 plSize, const QString& ptFile) {
  const std::string lSelf = QCoreApplication::applicationFilePath().toStdString();
  std::string lOutput;
  if (RunQuietly({lSelf, "--mode", ptMode, std::to_string(plSize / (1024 * 1024)), ptFile.toStdString()}, minutes(10),
                 lOutput) != 0) {
    return std::nullopt;
  }
  return ParseMemoryLine(lOutput);
}

// ---- OpenSSH for comparison ----------------------------------------------------------

constexpr const char* ctSshd = "/usr/sbin/sshd";
constexpr const char* ctScp = "/usr/bin/scp";
constexpr const char* ctKeygen = "/usr/bin/ssh-keygen";

std::string UserName() {
  const passwd* lUser = ::getpwuid(::geteuid());
  return lUser != nullptr ? lUser->pw_name : "root";
}

int FreeLoopbackPort() { return LocalPort(ListenLoopback(0).Get()); }

// The processes whose parent is plParent.
std::vector<pid_t> ChildrenOf(pid_t plParent) {
  std::vector<pid_t> lChildren;
  const QStringList lEntries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& lEntry : lEntries) {
    bool lNumeric = false;
    const pid_t lPid = static_cast<pid_t>(lEntry.toInt(&lNumeric));
    if (!lNumeric) continue;
    // "pid (name) state ppid ...": the name may hold anything, so from its last ')'.
    const std::string lStat = ReadText(QStringLiteral("/proc/%1/stat").arg(lEntry));
    const std::size_t lEnd = lStat.rfind(')');
    char lState = 0;
    int lParent = 0;
    if (lEnd != std::string::npos && std::sscanf(lStat.c_str() + lEnd + 1, " %c %d", &lState, &lParent) == 2 &&
        lParent == plParent) {
      lChildren.push_back(lPid);
    }
  }
  return lChildren;
}

// sshd on 127.0.0.1 with a host key of its own, letting in one fresh client
// key for the current user, everything (keys, configuration, pid file) in
// pcDir; stopped (SIGTERM, waited for) in the destructor.
class TThrowAwaySshd {
 public:
  explicit TThrowAwaySshd(const QTemporaryDir& pcDir) : ccDir(pcDir) {
    const std::string lDir = pcDir.path().toStdString();
    ctClientKey = lDir + "/client_ed25519";
    const std::string lHostKey = lDir + "/host_ed25519";
    for (const std::string& lKey : {lHostKey, ctClientKey}) {
      std::string lOutput;
      if (RunQuietly({ctKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "document_bench", "-f", lKey}, seconds(30),
                     lOutput) != 0) {
        ctError = "ssh-keygen failed: " + lOutput;
        return;
      }
    }
    const std::string lAuthorized = lDir + "/authorized_keys";
    QFile lKeys(QString::fromStdString(lAuthorized));
    if (!lKeys.open(QIODevice::WriteOnly) ||
        lKeys.write(QByteArray::fromStdString(ReadText(QString::fromStdString(ctClientKey + ".pub")))) <= 0) {
      ctError = "cannot write " + lAuthorized;
      return;
    }
    lKeys.close();
    const std::string lConfigPath = lDir + "/sshd_config";
    QFile lConfig(QString::fromStdString(lConfigPath));
    const std::string lText = "ListenAddress 127.0.0.1\n"
                              "HostKey " + lHostKey + "\n"
                              "PidFile " + lDir + "/sshd.pid\n"
                              "AuthorizedKeysFile " + lAuthorized + "\n"
                              "PermitRootLogin prohibit-password\n"
                              "PubkeyAuthentication yes\n"
                              "PasswordAuthentication no\n"
                              "KbdInteractiveAuthentication no\n"
                              "StrictModes no\n"
                              "UsePAM no\n"
                              "Subsystem sftp internal-sftp\n"
                              "LogLevel ERROR\n";
    if (!lConfig.open(QIODevice::WriteOnly) || lConfig.write(lText.c_str()) != static_cast<qint64>(lText.size())) {
      ctError = "cannot write " + lConfigPath;
      return;
    }
    lConfig.close();
    // sshd's privilege separation wants this folder; made here, removed again.
    struct stat lStat{};
    if (::stat("/run/sshd", &lStat) != 0) {
      if (::mkdir("/run/sshd", 0755) != 0) {
        ctError = std::string("cannot create /run/sshd: ") + std::strerror(errno);
        return;
      }
      cbMadeRunDir = true;
    }
    clPort = FreeLoopbackPort();
    try {
      ccSshd = std::make_unique<TqorTestChild>(
          std::vector<std::string>{ctSshd, "-D", "-e", "-f", lConfigPath, "-p", std::to_string(clPort)},
          std::vector<std::string>{});
    } catch (const std::exception& e) {
      ctError = std::string("cannot start sshd: ") + e.what();
      return;
    }
    for (int i = 0; i < 500; ++i) {
      if (!Running()) {
        ctError = "sshd ended at once: " + ccSshd->Errors();
        return;
      }
      if (ConnectTcp("127.0.0.1", clPort, 100).Valid()) {
        cbReady = true;
        return;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ctError = "sshd does not listen on 127.0.0.1:" + std::to_string(clPort);
  }
  ~TThrowAwaySshd() {
    if (Running()) {
      // A session whose scp has just ended may still be closing: let it end
      // under its own sshd rather than leave it without a parent.
      const pid_t lSshd = ccSshd->Pid();
      for (int i = 0; i < 300 && !ChildrenOf(lSshd).empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
      for (const pid_t lLeft : ChildrenOf(lSshd)) ::kill(lLeft, SIGTERM);
      ccSshd->Signal(SIGTERM);
      ccSshd->WaitExit(seconds(2));
    }
    ccSshd.reset();  // killed if it is still there
    if (cbMadeRunDir) ::rmdir("/run/sshd");
  }
  TThrowAwaySshd(const TThrowAwaySshd&) = delete;
  TThrowAwaySshd& operator=(const TThrowAwaySshd&) = delete;

  bool Ready() const { return cbReady; }
  const std::string& Error() const { return ctError; }
  int Port() const { return clPort; }

  // Seconds of one scp of ptFile into the folder (pbFetch: from the folder's
  // copy of it back out, the direction of a document the client receives),
  // process start to end (connection and login included); nullopt when it
  // failed or the copy is incomplete.
  std::optional<double> Copy(const QString& ptFile, bool pbFetch = false) {
    const QString lTarget = ccDir.filePath(QStringLiteral("copy"));
    QFile::remove(lTarget);
    const std::string lRemote = UserName() + "@127.0.0.1:";
    const std::string lFrom = pbFetch ? lRemote + ptFile.toStdString() : ptFile.toStdString();
    const std::string lTo = pbFetch ? lTarget.toStdString() : lRemote + lTarget.toStdString();
    const auto lStart = steady_clock::now();
    std::string lOutput;
    const int lExit = RunQuietly({ctScp, "-q", "-i", ctClientKey, "-P", std::to_string(clPort), "-o",
                                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                  "BatchMode=yes", lFrom, lTo},
                                 minutes(10), lOutput);
    const double lSeconds = duration<double>(steady_clock::now() - lStart).count();
    const bool lWhole = QFileInfo(lTarget).size() == QFileInfo(ptFile).size();
    QFile::remove(lTarget);
    if (lExit != 0 || !lWhole) {
      std::fprintf(stderr, "scp failed (exit %d): %s\n", lExit, lOutput.c_str());
      return std::nullopt;
    }
    return lSeconds;
  }

 private:
  bool Running() { return ccSshd && ccSshd->WaitExit(milliseconds(0)) < 0; }

  const QTemporaryDir& ccDir;
  std::string ctClientKey;
  std::string ctError;
  int clPort = 0;
  bool cbMadeRunDir = false;
  bool cbReady = false;
  std::unique_ptr<TqorTestChild> ccSshd;
};

// ---- the whole run -------------------------------------------------------------------

void PrintRow(const char* ptName, double pdSeconds, double pdTotal, const char* ptHow) {
  const double lShare = pdTotal > 0 ? 100 * pdSeconds / pdTotal : 0.0;
  std::printf("  %-24s %8.3f ms  %5.1f %%   %s\n", ptName, pdSeconds * 1e3, lShare, ptHow);
}

// The throw-away sshd for the comparison, or none (with the reason printed).
std::unique_ptr<TThrowAwaySshd> StartSshd(const QTemporaryDir& pcDir) {
  if (!QFileInfo::exists(QString::fromLatin1(ctSshd))) {
    std::printf("%s not found (bench/setup-openssh installs it): no scp comparison\n", ctSshd);
    return nullptr;
  }
  if (!QFileInfo::exists(QString::fromLatin1(ctScp)) || !QFileInfo::exists(QString::fromLatin1(ctKeygen))) {
    std::printf("%s or %s not found: no scp comparison\n", ctScp, ctKeygen);
    return nullptr;
  }
  auto lSshd = std::make_unique<TThrowAwaySshd>(pcDir);
  if (!lSshd->Ready()) {
    std::printf("throw-away sshd did not start (%s): no scp comparison\n", lSshd->Error().c_str());
    return nullptr;
  }
  return lSshd;
}

std::string Spread(const std::vector<double>& pcValues) {
  if (pcValues.empty()) return "-";
  char lBuf[64];
  std::snprintf(lBuf, sizeof lBuf, "%.1f..%.1f", *std::min_element(pcValues.begin(), pcValues.end()),
                *std::max_element(pcValues.begin(), pcValues.end()));
  return lBuf;
}

int RunAll(qint64 plSize) {
  const double lMegabytes = static_cast<double>(plSize) / cdMiB;
  QTemporaryDir lDir;
  const QString lFile = lDir.filePath(QStringLiteral("dokument.bin"));
  std::uint64_t lChecksum = 0;
  if (!lDir.isValid() || !WriteDocument(lFile, plSize, &lChecksum)) {
    std::fprintf(stderr, "cannot write the document into %s\n", qPrintable(lDir.path()));
    return 1;
  }
  const int lChunks = static_cast<int>((plSize + clChunk - 1) / clChunk);
  std::printf("document: %.0f MB, %d chunks of %lld bytes; session starter -> reference session server on 127.0.0.1\n",
              lMegabytes, lChunks, static_cast<long long>(clChunk));

  // scp runs alternate with ours, so that both see the same machine.
  QTemporaryDir lSshDir;
  std::unique_ptr<TThrowAwaySshd> lSshd = StartSshd(lSshDir);
  const QString lTiny = lSshDir.filePath(QStringLiteral("ein-byte.bin"));
  WriteDocument(lTiny, 1, nullptr);

  std::vector<double> lUpRates, lUpSeconds, lHandlerSeconds, lDownRates, lDownSeconds;
  std::vector<double> lScpUpRates, lScpDownRates, lScpUpNet, lScpDownNet, lSetup;
  double lRoundTrip = 0;
  {
    TBenchSession lSession;
    if (!lSession.Ready()) {
      std::fprintf(stderr, "session: %s\n", qPrintable(lSession.Error()));
      return 1;
    }
    for (int i = 0; i < clRuns; ++i) {
      const auto lUpload = lSession.Upload(lFile);
      if (!lUpload || lUpload->clChunks != lChunks) {
        std::fprintf(stderr, "upload %d failed\n", i + 1);
        return 1;
      }
      lUpRates.push_back(lMegabytes / lUpload->cdSeconds);
      lUpSeconds.push_back(lUpload->cdSeconds);
      lHandlerSeconds.push_back(lUpload->cdHandlerSeconds);
      const auto lPush = lSession.Push(lFile, lChecksum);
      if (!lPush || lPush->clChunks != lChunks) {
        std::fprintf(stderr, "receive %d failed (refused, incomplete or not the same bytes)\n", i + 1);
        return 1;
      }
      lDownRates.push_back(lMegabytes / lPush->cdSeconds);
      lDownSeconds.push_back(lPush->cdSeconds);
      if (lSshd) {
        // Process start to end, and the same less scp's own start, connection
        // and login (a 1-byte copy right before): the transfer alone, as ours
        // is timed on a session that is up.
        const std::optional<double> lTinySeconds = lSshd->Copy(lTiny);
        const std::optional<double> lUp = lSshd->Copy(lFile);
        const std::optional<double> lDown = lSshd->Copy(lFile, true);
        if (!lUp || !lDown || !lTinySeconds) return 1;
        lSetup.push_back(*lTinySeconds);
        lScpUpRates.push_back(lMegabytes / *lUp);
        lScpDownRates.push_back(lMegabytes / *lDown);
        lScpUpNet.push_back(*lUp > *lTinySeconds ? lMegabytes / (*lUp - *lTinySeconds) : 0.0);
        lScpDownNet.push_back(*lDown > *lTinySeconds ? lMegabytes / (*lDown - *lTinySeconds) : 0.0);
      }
    }
    lRoundTrip = EmptyRoundTripSeconds(lSession.Client(), 500);
  }
  const double lUpRate = Median(lUpRates);
  const double lDownRate = Median(lDownRates);
  std::printf("%d alternating runs (ours up, ours down, scp 1 byte, scp up, scp down); MB/s median, spread, runs:\n",
              clRuns);
  std::printf("upload   (SendDocument from a QFile):      median %7.1f  spread %-13s (runs: %s)\n", lUpRate,
              Spread(lUpRates).c_str(), RunList(lUpRates, "%.1f").c_str());
  std::printf("receive  (server pushes, SAVE= handler):   median %7.1f  spread %-13s (runs: %s)\n", lDownRate,
              Spread(lDownRates).c_str(), RunList(lDownRates, "%.1f").c_str());
  if (lSshd) {
    std::printf("scp up   (to sshd, whole process):         median %7.1f  spread %-13s (runs: %s)\n",
                Median(lScpUpRates), Spread(lScpUpRates).c_str(), RunList(lScpUpRates, "%.1f").c_str());
    std::printf("scp down (from sshd, whole process):       median %7.1f  spread %-13s (runs: %s)\n",
                Median(lScpDownRates), Spread(lScpDownRates).c_str(), RunList(lScpDownRates, "%.1f").c_str());
    std::printf("scp up   less its start (%.0f ms median):  median %7.1f  spread %-13s (runs: %s)\n",
                Median(lSetup) * 1e3, Median(lScpUpNet), Spread(lScpUpNet).c_str(), RunList(lScpUpNet, "%.1f").c_str());
    std::printf("scp down less its start:                   median %7.1f  spread %-13s (runs: %s)\n",
                Median(lScpDownNet), Spread(lScpDownNet).c_str(), RunList(lScpDownNet, "%.1f").c_str());
    std::printf("ratio ours/scp (medians): receive %.0f %% of scp down (%.0f %% of it less its start; goal >= 100 %%)\n",
                100 * lDownRate / Median(lScpDownRates), 100 * lDownRate / Median(lScpDownNet));
    std::printf("                          upload  %.0f %% of scp up   (%.0f %% of it less its start)\n",
                100 * lUpRate / Median(lScpUpRates), 100 * lUpRate / Median(lScpUpNet));
  }

  // The breakdown belongs to the median upload run.
  const std::size_t lMedianRun = static_cast<std::size_t>(
      std::find(lUpRates.begin(), lUpRates.end(), lUpRate) - lUpRates.begin());
  const double lPerChunk = lUpSeconds[lMedianRun] / lChunks;
  const double lRead = ReadSecondsPerChunk(lFile);
  const double lEncode = EncodeSecondsPerChunk(1000);
  const double lDecode = DecodeSecondsPerChunk(1000);
  const double lHandler = lHandlerSeconds[lMedianRun] / lChunks;
  const double lRest = lPerChunk - lRead - lEncode - lHandler;
  std::printf("\nper chunk, upload (median run): %.3f ms\n", lPerChunk * 1e3);
  PrintRow("read from the file", lRead, lPerChunk, "QFile::read of 102400 bytes, alone");
  PrintRow("encode", lEncode, lPerChunk, "command + 4 parameters + Write(), alone");
  PrintRow("server handler", lHandler, lPerChunk, "stamped inside the handler (answer included)");
  PrintRow("SSH transport + wait", lRest, lPerChunk, "the rest");
  std::printf("  of the rest, for scale:\n");
  PrintRow("  decode one chunk", lDecode, lPerChunk, "reader + parameters on 8 KiB pieces, alone");
  PrintRow("  empty round trip", lRoundTrip, lPerChunk, "command 33 without payload, median of 500");
  std::printf("per chunk, receive (median run): %.3f ms\n", Median(lDownSeconds) / lChunks * 1e3);

  std::printf("\npeak memory (VmHWM, one transfer in a fresh process; server and client in it):\n");
  for (const char* lMode : {"send", "receive"}) {
    const std::optional<TMemory> lMemory = MeasureMemoryInChild(lMode, plSize, lFile);
    if (!lMemory) {
      std::printf("  %-8s failed\n", lMode);
      continue;
    }
    std::printf("  %-8s peak %7.1f MB = %4.2f x document, %5.1f MB above the resident size before the transfer "
                "(%.1f MB; %.1f MB/s)\n",
                lMode, static_cast<double>(lMemory->clPeakKb) / 1024.0,
                static_cast<double>(lMemory->clPeakKb) * 1024.0 / static_cast<double>(plSize),
                static_cast<double>(lMemory->clPeakKb - lMemory->clBaselineKb) / 1024.0,
                static_cast<double>(lMemory->clBaselineKb) / 1024.0, lMemory->cdRate);
  }
  std::printf("  goal: <= 16 MB above the resident size before the transfer, whatever the document's size\n");
  return 0;
}

qint64 DocumentSize(const char* ptMegabytes) {
  const long lMegabytes = std::strtol(ptMegabytes, nullptr, 10);
  // Sizes travel as 32-bit integers: below 2 GiB.
  if (lMegabytes < 1 || lMegabytes > 2047) return 0;
  return static_cast<qint64>(lMegabytes) * 1024 * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication lApp(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && std::strcmp(argv[1], "--mode") == 0) {
    if (argc < 4 || (std::strcmp(argv[2], "send") != 0 && std::strcmp(argv[2], "receive") != 0) ||
        DocumentSize(argv[3]) == 0) {
      std::fprintf(stderr, "usage: %s --mode send|receive MEGABYTES [FILE]\n", argv[0]);
      return 2;
    }
    return RunMemoryMode(argv[2], DocumentSize(argv[3]), argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString());
  }
  const qint64 lSize = DocumentSize(argc > 1 ? argv[1] : "100");
  if (lSize == 0) {
    std::fprintf(stderr, "usage: %s [MEGABYTES 1..2047]   (default 100)\n", argv[0]);
    return 2;
  }
  return RunAll(lSize);
}
