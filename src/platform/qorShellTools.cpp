#include "qorShellTools.h"

#include <cups/cups.h>
// GLib names a struct field "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace {

// libcups waits this long for the printer to answer at all, and again for
// each read or write, so a printer that vanishes mid-job cannot hang us.
constexpr int clConnectMs = 30000;
constexpr double clIoSeconds = 30.0;
constexpr qint64 clChunk = 64 * 1024;

struct TqorGObjectDeleter {
  void operator()(gpointer pcObject) const noexcept { g_object_unref(pcObject); }
};
template <class TObject>
using TqorGObject = std::unique_ptr<TObject, TqorGObjectDeleter>;

struct TqorGErrorDeleter {
  void operator()(GError* pcError) const noexcept { g_error_free(pcError); }
};
using TqorGError = std::unique_ptr<GError, TqorGErrorDeleter>;

struct TqorGTextDeleter {
  void operator()(gchar* ptText) const noexcept { g_free(ptText); }
};
using TqorGText = std::unique_ptr<gchar, TqorGTextDeleter>;

struct TqorCupsDestDeleter {
  void operator()(cups_dest_t* pcDest) const noexcept { cupsFreeDests(1, pcDest); }
};
using TqorCupsDest = std::unique_ptr<cups_dest_t, TqorCupsDestDeleter>;

struct TqorCupsInfoDeleter {
  void operator()(cups_dinfo_t* pcInfo) const noexcept { cupsFreeDestInfo(pcInfo); }
};
using TqorCupsInfo = std::unique_ptr<cups_dinfo_t, TqorCupsInfoDeleter>;

struct TqorHttpDeleter {
  void operator()(http_t* pcHttp) const noexcept { httpClose(pcHttp); }
};
using TqorHttp = std::unique_ptr<http_t, TqorHttpDeleter>;

void Log(const TqorShellLog& pcLog, const QString& ptLine) {
  if (pcLog) {
    pcLog(ptLine);
  } else {
    qWarning().noquote() << ptLine;
  }
}

QString ErrorText(const TqorGError& pcError) {
  return pcError ? QString::fromUtf8(pcError->message) : QStringLiteral("unbekannter Fehler");
}

// The content type as the file manager sees it: by name and, where the name
// says nothing, by content. Empty when the file cannot be read.
QString ContentTypeOf(const QString& ptFile, const TqorShellLog& pcLog) {
  TqorGObject<GFile> lFile(g_file_new_for_path(QFile::encodeName(ptFile).constData()));
  GError* lRawError = nullptr;
  TqorGObject<GFileInfo> lInfo(g_file_query_info(lFile.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                 G_FILE_QUERY_INFO_NONE, nullptr, &lRawError));
  TqorGError lError(lRawError);
  const char* lType = lInfo ? g_file_info_get_content_type(lInfo.get()) : nullptr;
  if (!lType) {
    Log(pcLog, QStringLiteral("Dateityp von %1 nicht ermittelbar: %2").arg(ptFile, ErrorText(lError)));
    return {};
  }
  return QString::fromUtf8(lType);
}

// The desktop has no "edit" registration, but the handler of text/plain is
// the text editor: a web page or a script should be edited there, not shown
// in a browser or run. Everything else is edited where it is opened.
TqorGObject<GAppInfo> HandlerFor(const QString& ptType, TqorShellVerb peVerb) {
  const QByteArray lType = ptType.toUtf8();
  if (peVerb == svEdit && g_content_type_is_a(lType.constData(), "text/plain")) {
    if (GAppInfo* lEditor = g_app_info_get_default_for_type("text/plain", FALSE)) {
      return TqorGObject<GAppInfo>(lEditor);
    }
  }
  return TqorGObject<GAppInfo>(g_app_info_get_default_for_type(lType.constData(), FALSE));
}

void CollectPid(GDesktopAppInfo* /*pcApp*/, GPid plPid, gpointer pcPids) {
  static_cast<std::vector<GPid>*>(pcPids)->push_back(plPid);
}

// Without G_SPAWN_DO_NOT_REAP_CHILD GLib spawns through an intermediate
// child, so nothing is left for us to reap; with it the pids are ours.
bool Launch(GAppInfo* pcApp, const QString& ptFile, bool pbKeepPids, std::vector<GPid>& pcPids,
            const TqorShellLog& pcLog) {
  TqorGObject<GFile> lFile(g_file_new_for_path(QFile::encodeName(ptFile).constData()));
  TqorGText lUri(g_file_get_uri(lFile.get()));
  GList lUris{lUri.get(), nullptr, nullptr};
  GError* lRawError = nullptr;
  gboolean lStarted = FALSE;
  if (G_IS_DESKTOP_APP_INFO(pcApp)) {
    const auto lFlags =
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | (pbKeepPids ? G_SPAWN_DO_NOT_REAP_CHILD : 0));
    lStarted = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(pcApp), &lUris, nullptr, lFlags,
                                                         nullptr, nullptr, &CollectPid, &pcPids, &lRawError);
  } else {
    lStarted = g_app_info_launch_uris(pcApp, &lUris, nullptr, &lRawError);
  }
  TqorGError lError(lRawError);
  if (!lStarted) {
    Log(pcLog, QStringLiteral("%1 konnte nicht gestartet werden: %2")
                   .arg(QString::fromUtf8(g_app_info_get_name(pcApp)), ErrorText(lError)));
  }
  return lStarted;
}

// Serves this thread's events until the child ends, then reaps it.
void WaitForChild(GPid plPid, const TqorShellLog& pcLog) {
  const int lPidFd = static_cast<int>(::syscall(SYS_pidfd_open, plPid, 0));
  if (lPidFd < 0) {
    // A kernel older than 5.3: nothing to wake the loop, so do not wait,
    // but keep the child from lingering as a zombie.
    Log(pcLog, QStringLiteral("Auf Prozess %1 kann nicht gewartet werden").arg(plPid));
    std::thread([plPid] {
      int lStatus = 0;
      while (::waitpid(plPid, &lStatus, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return;
  }
  {
    QEventLoop lLoop;
    QSocketNotifier lNotifier(lPidFd, QSocketNotifier::Read);
    QObject::connect(&lNotifier, &QSocketNotifier::activated, &lLoop, [&lLoop] { lLoop.quit(); });
    // A child that ended already leaves the pidfd readable, but a look costs
    // nothing and spares the loop; WNOWAIT leaves the reaping to below.
    siginfo_t lInfo{};
    if (::waitid(P_PID, static_cast<id_t>(plPid), &lInfo, WEXITED | WNOHANG | WNOWAIT) == 0 && lInfo.si_pid == 0) {
      lLoop.exec();
    }
  }
  ::close(lPidFd);
  int lStatus = 0;
  while (::waitpid(plPid, &lStatus, 0) < 0 && errno == EINTR) {
  }
}

bool Execute(const QString& ptFile, TqorShellVerb peVerb, bool pbWait, const TqorShellLog& pcLog) {
  if (peVerb == svPrint) return PrintFile(ptFile, {}, pcLog);
  if (!QFileInfo(ptFile).isFile()) {
    Log(pcLog, QStringLiteral("Datei %1 nicht gefunden").arg(ptFile));
    return false;
  }
  const QString lType = ContentTypeOf(ptFile, pcLog);
  if (lType.isEmpty()) return false;
  const TqorGObject<GAppInfo> lApp = HandlerFor(lType, peVerb);
  if (!lApp) {
    Log(pcLog, QStringLiteral("Kein Programm für den Dateityp %1 (%2)").arg(lType, ptFile));
    return false;
  }
  std::vector<GPid> lPids;
  if (!Launch(lApp.get(), ptFile, pbWait, lPids, pcLog)) {
    for (const GPid lPid : lPids) WaitForChild(lPid, pcLog);
    return false;
  }
  for (const GPid lPid : lPids) WaitForChild(lPid, pcLog);
  return true;
}

int GiveUp(http_t* /*pcHttp*/, void* /*pcData*/) { return 0; }

QString CupsError() { return QString::fromUtf8(cupsLastErrorString()); }

// The file's own MIME type when the printer takes it, else the printer guesses.
QByteArray FormatFor(const QString& ptFile, http_t* pcHttp, cups_dest_t* pcDest, cups_dinfo_t* pcInfo) {
  const QString lType = ContentTypeOf(ptFile, [](const QString&) {});
  TqorGText lMime(lType.isEmpty() ? nullptr : g_content_type_get_mime_type(lType.toUtf8().constData()));
  if (lMime && cupsCheckDestSupported(pcHttp, pcDest, pcInfo, "document-format", lMime.get())) {
    return QByteArray(lMime.get());
  }
  return QByteArray(CUPS_FORMAT_AUTO);
}

bool SendDocument(QFile& pcFile, http_t* pcHttp, cups_dest_t* pcDest, cups_dinfo_t* pcInfo, int plJob,
                  const TqorShellLog& pcLog) {
  const QByteArray lName = QFileInfo(pcFile.fileName()).fileName().toUtf8();
  const QByteArray lFormat = FormatFor(pcFile.fileName(), pcHttp, pcDest, pcInfo);
  if (cupsStartDestDocument(pcHttp, pcDest, pcInfo, plJob, lName.constData(), lFormat.constData(), 0, nullptr,
                            1) != HTTP_STATUS_CONTINUE) {
    Log(pcLog, QStringLiteral("Drucker nimmt das Dokument nicht an: %1").arg(CupsError()));
    return false;
  }
  QByteArray lBuffer(clChunk, Qt::Uninitialized);
  for (;;) {
    const qint64 lRead = pcFile.read(lBuffer.data(), lBuffer.size());
    if (lRead < 0) {
      Log(pcLog, QStringLiteral("Lesefehler in %1: %2").arg(pcFile.fileName(), pcFile.errorString()));
      cupsFinishDestDocument(pcHttp, pcDest, pcInfo);
      return false;
    }
    if (lRead == 0) break;
    if (cupsWriteRequestData(pcHttp, lBuffer.constData(), static_cast<size_t>(lRead)) != HTTP_STATUS_CONTINUE) {
      Log(pcLog, QStringLiteral("Übertragung zum Drucker abgebrochen: %1").arg(CupsError()));
      cupsFinishDestDocument(pcHttp, pcDest, pcInfo);
      return false;
    }
  }
  if (cupsFinishDestDocument(pcHttp, pcDest, pcInfo) > IPP_STATUS_OK_CONFLICTING) {
    Log(pcLog, QStringLiteral("Drucker lehnt das Dokument ab: %1").arg(CupsError()));
    return false;
  }
  return true;
}

}  // namespace

bool ExecuteFile(const QString& ptFile, TqorShellVerb peVerb, const TqorShellLog& pcLog) {
  return Execute(ptFile, peVerb, false, pcLog);
}

bool ExecuteFileAndWait(const QString& ptFile, TqorShellVerb peVerb, const TqorShellLog& pcLog) {
  return Execute(ptFile, peVerb, true, pcLog);
}

bool PrintFile(const QString& ptFile, const QString& ptDestinationUri, const TqorShellLog& pcLog) {
  QFile lFile(ptFile);
  if (!lFile.open(QIODevice::ReadOnly)) {
    Log(pcLog, QStringLiteral("Datei %1 nicht lesbar: %2").arg(ptFile, lFile.errorString()));
    return false;
  }
  const QByteArray lUri = ptDestinationUri.toUtf8();
  TqorCupsDest lDest(lUri.isEmpty() ? cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr)
                                    : cupsGetDestWithURI(nullptr, lUri.constData()));
  if (!lDest) {
    Log(pcLog, lUri.isEmpty() ? QStringLiteral("Kein Standarddrucker eingerichtet")
                              : QStringLiteral("Ungültige Druckeradresse %1").arg(ptDestinationUri));
    return false;
  }
  char lResource[1024] = {};
  // A destination made from a URI is not a queue of the CUPS server: talk to
  // the printer itself.
  const unsigned lFlags = lUri.isEmpty() ? CUPS_DEST_FLAGS_NONE : CUPS_DEST_FLAGS_DEVICE;
  TqorHttp lHttp(cupsConnectDest(lDest.get(), lFlags, clConnectMs, nullptr, lResource,
                                 sizeof(lResource), nullptr, nullptr));
  if (!lHttp) {
    Log(pcLog, QStringLiteral("Drucker %1 nicht erreichbar: %2").arg(QString::fromUtf8(lDest->name), CupsError()));
    return false;
  }
  httpSetTimeout(lHttp.get(), clIoSeconds, &GiveUp, nullptr);
  TqorCupsInfo lInfo(cupsCopyDestInfo(lHttp.get(), lDest.get()));
  if (!lInfo) {
    Log(pcLog, QStringLiteral("Drucker %1 antwortet nicht: %2").arg(QString::fromUtf8(lDest->name), CupsError()));
    return false;
  }
  const QByteArray lTitle = QFileInfo(ptFile).fileName().toUtf8();
  int lJob = 0;
  if (cupsCreateDestJob(lHttp.get(), lDest.get(), lInfo.get(), &lJob, lTitle.constData(), 0, nullptr) >
          IPP_STATUS_OK_CONFLICTING ||
      lJob <= 0) {
    Log(pcLog, QStringLiteral("Druckauftrag abgelehnt: %1").arg(CupsError()));
    return false;
  }
  if (!SendDocument(lFile, lHttp.get(), lDest.get(), lInfo.get(), lJob, pcLog)) {
    cupsCancelDestJob(lHttp.get(), lDest.get(), lJob);
    return false;
  }
  return true;
}
