/*
 * Sends one HTTPS POST per call through a libcurl easy handle kept in TqorState, so later calls on
 * the same transport can reuse the connection. Post initialises libcurl once per process and sets
 * every option it relies on anew for each call. It rebuilds the CA bundle only when its inputs
 * change, collects the body into a size-limited buffer and maps libcurl failures to
 * EqorServiceError kinds. The state also owns the header list, error text and bundle bytes that
 * the handle points into.
 */
#include "qorSoapTransport.h"

#include "qorCaBundle.h"
#include "qorServiceDefaults.h"
#include "qorServiceError.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

// These deleters release the handle and the header list on every exit path, including the throws
// in Post.
struct TqorCurlCleanup {
  void operator()(CURL* ppHandle) const { curl_easy_cleanup(ppHandle); }
};
struct TqorSlistCleanup {
  void operator()(curl_slist* ppList) const { curl_slist_free_all(ppList); }
};
using TqorCurlHandle = std::unique_ptr<CURL, TqorCurlCleanup>;
using TqorHeaderList = std::unique_ptr<curl_slist, TqorSlistCleanup>;

// curl_global_init is not safe to race with itself; the first call sets up
// libcurl for the life of the process and is never undone.
void InitCurlOnce() {
  static std::once_flag lOnce;
  // Static, so a failed initialisation is remembered and every later call throws the same sekSetup
  // error instead of trying again.
  static CURLcode lResult = CURLE_OK;
  std::call_once(lOnce, [] { lResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (lResult != CURLE_OK) {
    throw EqorServiceError(sekSetup, QStringLiteral("libcurl kann nicht initialisiert werden: %1")
                                         .arg(QString::fromUtf8(curl_easy_strerror(lResult))));
  }
}

struct TqorReceiveBuffer {
  QByteArray ctBody;
  bool cbTooLarge = false;
};

// libcurl calls this for each piece of the body, whose length is plSize times plCount. Once the
// running total would exceed clMaxReplyBytes, the piece is dropped and the flag set; Post checks
// that flag before the libcurl result.
size_t ReceiveBody(char* ppData, size_t plSize, size_t plCount, void* ppBuffer) {
  auto* lBuffer = static_cast<TqorReceiveBuffer*>(ppBuffer);
  const size_t lBytes = plSize * plCount;
  if (lBuffer->ctBody.size() + static_cast<qsizetype>(lBytes) > clMaxReplyBytes) {
    lBuffer->cbTooLarge = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  lBuffer->ctBody.append(ppData, static_cast<qsizetype>(lBytes));
  return lBytes;
}

class TqorCurlSetup {
 public:
  explicit TqorCurlSetup(CURL* ppHandle) : cpHandle(ppHandle) {}

  // Wraps curl_easy_setopt so that any refused option throws sekSetup, naming the option's numeric
  // id.
  template <typename T>
  void Set(CURLoption peOption, T pvValue) {
    const CURLcode lResult = curl_easy_setopt(cpHandle, peOption, pvValue);
    if (lResult != CURLE_OK) {
      throw EqorServiceError(sekSetup, QStringLiteral("libcurl lehnt eine Einstellung ab (%1): %2")
                                           .arg(static_cast<int>(peOption))
                                           .arg(QString::fromUtf8(curl_easy_strerror(lResult))));
    }
  }

 private:
  CURL* cpHandle;
};

// Asks the handle for its built-in default CA file path. It returns empty when libcurl reports
// none, and CombinedCaBundle then skips the system part.
QString SystemCaBundle(CURL* ppHandle) {
  char* lPath = nullptr;
  if (curl_easy_getinfo(ppHandle, CURLINFO_CAINFO, &lPath) != CURLE_OK || lPath == nullptr) return {};
  return QString::fromLocal8Bit(lPath);
}

[[noreturn]] void ThrowTransportError(CURLcode peResult, const char* ptDetail, const QString& ptURL) {
  // libcurl's error buffer is preferred because it is more specific. Post clears it before each
  // transfer, so an empty buffer falls back to the generic text for the code.
  const QString lDetail = QString::fromUtf8(*ptDetail != '\0' ? ptDetail : curl_easy_strerror(peResult));
  switch (peResult) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw EqorServiceError(sekAddress, QStringLiteral("Die Adresse des Dispatcher-Dienstes \"%1\" ist keine gültige "
                                                        "HTTPS-Adresse (%2).")
                                             .arg(ptURL, lDetail));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      throw EqorServiceError(sekConnect,
                             QStringLiteral("Der Dispatcher-Dienst %1 ist nicht erreichbar (%2).").arg(ptURL, lDetail));
    case CURLE_OPERATION_TIMEDOUT:
      throw EqorServiceError(sekTimeout, QStringLiteral("Der Dispatcher-Dienst %1 hat nicht rechtzeitig "
                                                        "geantwortet (%2).")
                                             .arg(ptURL, lDetail));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      throw EqorServiceError(sekTls, QStringLiteral("Die gesicherte Verbindung zum Dispatcher-Dienst %1 ist "
                                                    "fehlgeschlagen: das Zertifikat des Servers wird nicht anerkannt "
                                                    "oder der TLS-Aufbau scheiterte (%2).")
                                         .arg(ptURL, lDetail));
    // Any other code ends up here, including a write error from the body callback.
    default:
      throw EqorServiceError(sekTransfer, QStringLiteral("Die Verbindung zum Dispatcher-Dienst %1 ist abgebrochen "
                                                         "(%2).")
                                              .arg(ptURL, lDetail));
  }
}

}  // namespace

// Everything libcurl may point into while the handle lives.
struct TqorSoapTransport::TqorState {
  TqorCurlHandle ccHandle;
  TqorHeaderList ccHeaders;
  TqorReceiveBuffer ccBuffer;
  // Registered as CURLOPT_ERRORBUFFER, so it must stay at a fixed address while the handle uses
  // it; CURL_ERROR_SIZE is the size libcurl requires.
  char ctErrorText[CURL_ERROR_SIZE] = {};
  // The combined CA bundle of the last call and the files it was made from.
  QString ctBundleSystem, ctBundleExtra;
  QByteArray ctCaBundle;
};

TqorSoapTransport::TqorSoapTransport() : ccState(std::make_unique<TqorState>()) {}

TqorSoapTransport::~TqorSoapTransport() = default;

TqorSoapReply TqorSoapTransport::Post(const TqorSoapPost& pcPost) {
  InitCurlOnce();
  TqorState& lState = *ccState;
  // The handle is created on first use and then kept, so options from an earlier call stay set
  // unless they are overwritten below.
  if (!lState.ccHandle) lState.ccHandle.reset(curl_easy_init());
  if (!lState.ccHandle) throw EqorServiceError(sekSetup, QStringLiteral("libcurl kann keine Verbindung anlegen."));
  CURL* lHandle = lState.ccHandle.get();
  TqorCurlSetup lSetup(lHandle);

  const QByteArray lURL = pcPost.ctURL.toUtf8();
  lSetup.Set(CURLOPT_URL, lURL.constData());
  // The credentials must never travel in clear text, and a SOAP POST is not
  // to be replayed elsewhere: HTTPS only, no redirects.
  lSetup.Set(CURLOPT_PROTOCOLS_STR, "https");
  lSetup.Set(CURLOPT_FOLLOWLOCATION, 0L);
  // No signals from libcurl: the program has other threads. Debian's libcurl
  // resolves names on a thread of its own, so the time-outs hold anyway.
  lSetup.Set(CURLOPT_NOSIGNAL, 1L);
  lSetup.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(pcPost.clConnectTimeoutMs));
  lSetup.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(pcPost.clTimeoutMs));
  lSetup.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  lSetup.Set(CURLOPT_SSL_VERIFYHOST, 2L);

  if (!pcPost.ctCaFile.isEmpty()) {
    const QString lSystem = pcPost.ctSystemCaBundle.isEmpty() ? SystemCaBundle(lHandle) : pcPost.ctSystemCaBundle;
    // The bundle is rebuilt only when the system path or the extra file name changes, or when no
    // bundle exists yet. New contents in the same file are not reread by this transport.
    if (lState.ctCaBundle.isEmpty() || lSystem != lState.ctBundleSystem || pcPost.ctCaFile != lState.ctBundleExtra) {
      lState.ctCaBundle = CombinedCaBundle(lSystem, pcPost.ctCaFile);
      lState.ctBundleSystem = lSystem;
      lState.ctBundleExtra = pcPost.ctCaFile;
    }
    // CURL_BLOB_COPY makes libcurl copy the bytes, so the local lBlob may end with this block.
    curl_blob lBlob{lState.ctCaBundle.data(), static_cast<size_t>(lState.ctCaBundle.size()), CURL_BLOB_COPY};
    lSetup.Set(CURLOPT_CAINFO_BLOB, &lBlob);
  } else {
    // Clears a blob left from an earlier call, so the default CA store applies again.
    lSetup.Set(CURLOPT_CAINFO_BLOB, static_cast<curl_blob*>(nullptr));
  }

  // An empty user name switches authentication off and clears any credentials left on the reused
  // handle. The password is passed only together with a user name.
  const QByteArray lUser = pcPost.ctUserName.toUtf8();
  const QByteArray lPassword = pcPost.ctPassword.toUtf8();
  // Basic only: sent with the first request instead of after a 401 round trip.
  lSetup.Set(CURLOPT_HTTPAUTH, static_cast<long>(lUser.isEmpty() ? CURLAUTH_NONE : CURLAUTH_BASIC));
  lSetup.Set(CURLOPT_USERNAME, lUser.isEmpty() ? nullptr : lUser.constData());
  lSetup.Set(CURLOPT_PASSWORD, lUser.isEmpty() ? nullptr : lPassword.constData());

  TqorHeaderList lHeaders;
  const QByteArray lAction = "SOAPAction: \"" + pcPost.ctSoapAction.toUtf8() + '"';
  // An empty "Expect:" header stops libcurl from sending Expect: 100-continue and waiting for the
  // server before sending the body.
  for (const char* lLine : {"Content-Type: text/xml; charset=utf-8", "Expect:", lAction.constData()}) {
    curl_slist* lNext = curl_slist_append(lHeaders.get(), lLine);
    if (lNext == nullptr) throw EqorServiceError(sekSetup, QStringLiteral("Kein Speicher für die HTTP-Kopfzeilen."));
    (void)lHeaders.release();  // curl_slist_append returned the same list, now longer
    lHeaders.reset(lNext);
  }
  lSetup.Set(CURLOPT_HTTPHEADER, lHeaders.get());
  lState.ccHeaders = std::move(lHeaders);  // the old list goes only after the handle points to the new one
  lSetup.Set(CURLOPT_USERAGENT, "DelvanoRemote/" DELVANO_PROGRAM_VERSION);

  // POSTFIELDS points into pcPost's envelope without copying it, and that envelope stays valid
  // until curl_easy_perform returns. The explicit size means the envelope need not end with a zero
  // byte.
  lSetup.Set(CURLOPT_POST, 1L);
  lSetup.Set(CURLOPT_POSTFIELDS, pcPost.ctEnvelope.constData());
  lSetup.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pcPost.ctEnvelope.size()));

  // A fresh buffer for each call, so a previous reply's bytes or size flag never carry over.
  lState.ccBuffer = TqorReceiveBuffer();
  lSetup.Set(CURLOPT_WRITEFUNCTION, &ReceiveBody);
  lSetup.Set(CURLOPT_WRITEDATA, &lState.ccBuffer);
  lState.ctErrorText[0] = '\0';
  lSetup.Set(CURLOPT_ERRORBUFFER, lState.ctErrorText);

  const CURLcode lResult = curl_easy_perform(lHandle);
  // Checked first because the size limit surfaces from libcurl as a write error, which would
  // otherwise be reported as sekTransfer.
  if (lState.ccBuffer.cbTooLarge) {
    throw EqorServiceError(sekResponse, QStringLiteral("Die Antwort des Dispatcher-Dienstes ist größer als %1 MB.")
                                            .arg(clMaxReplyBytes / (1024 * 1024)));
  }
  if (lResult != CURLE_OK) ThrowTransportError(lResult, lState.ctErrorText, pcPost.ctURL);

  TqorSoapReply lReply;
  // The status is passed on as it is, for SoapResultOfReply to judge.
  curl_easy_getinfo(lHandle, CURLINFO_RESPONSE_CODE, &lReply.clStatus);
  // Moving the body out leaves the buffer empty until the next call resets it.
  lReply.ctBody = std::move(lState.ccBuffer.ctBody);
  return lReply;
}
