#pragma once
// The commands of the session protocol by number, what each carries, and the
// file-info texts that say what a document is for. The session client and the
// reference server build and read every command through these helpers, so
// the two sides cannot drift apart.
//
// Texts stay 8-bit strings here, as they travel; callers convert them with
// the code page helpers at their own edge.
//
// Readers take a received command (or a request that holds its answer) and
// return nullopt when the parameters they need are missing or of another
// kind; they never throw. Parameters past those a reader knows are ignored.
// Set...Answer replaces a received request's parameters with its answer's.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorProtocolCommand.h"
#include "qorProtocolTypes.h"

enum TqorCommandId : std::uint8_t {
  ciRegister = 10,         // client: mail, password, session id
  ciCheckAlive = 30,       // either side: no parameters, answered Boolean
  ciDocumentChunk = 31,    // either side: one chunk of a document
  ciTerminate = 32,        // either side: no parameters, answered Boolean
  ciScannerProfiles = 33,  // client: no parameters, answered with the names
  ciOpenURL = 34,          // server: a URL to open
  ciLoadFileName = 35,     // server: asks for the name of a file to load
  ciSaveFileName = 36,     // server: asks for the name of a file to save
  ciLoadFile = 37,         // server: pulls a file, one chunk per request
  ciChallenge = 100,       // client: the server proves that it is genuine
};

// The largest stream one document command carries.
inline constexpr int clDocumentChunkSize = 102400;
// Sizes and positions of documents travel as Integers.
inline constexpr std::int64_t clMaxDocumentSize = 2147483647;

// File infos: a document's kind is the text its file info begins with.
// Case-sensitive; the path of "SAVE=" and "LOAD=" follows the prefix.
inline constexpr std::string_view ctInfoSave = "SAVE=";                 // to client: store under the path
inline constexpr std::string_view ctInfoPrint = "PRINT";                // to client: print it
inline constexpr std::string_view ctInfoPreview = "PREVIEW";            // to client: show it
inline constexpr std::string_view ctInfoEdit = "EDIT";                  // to client: edit, then send it back
inline constexpr std::string_view ctInfoEditModified = "EDITMODIFIED";  // to server: the edited document
inline constexpr std::string_view ctInfoLoad = "LOAD=";                 // pull (37): the file at the path
inline constexpr std::string_view ctInfoScanner = "SCANNER=";           // to server: profile "|" file name
inline constexpr char ctInfoScannerSeparator = '|';

// The text after ptPrefix ("SAVE=", "LOAD="), or nullopt when ptInfo does not
// begin with it.
std::optional<QString> FileInfoPath(const QString& ptInfo, std::string_view ptPrefix);

// Which file name the server asks for: 35 load, 36 save.
enum TqorFileRequestType : std::uint8_t { ifrSave = 0, ifrLoad = 1 };

// ---- any command ------------------------------------------------------------------

// A request without parameters (30, 32, 33), or to be filled by the caller.
TqorCommandPtr MakeCommand(TqorCommandId peCommand);
// The answer of 30, 32, 34, and the refusal of 10 and 33.
void SetBooleanAnswer(TqorBaseProtocolCommand& pcCommand, bool pbValue);
// The Boolean an answer begins with.
std::optional<bool> ReadBooleanAnswer(const TqorBaseProtocolCommand& pcAnswer);

// ---- 10: registration -------------------------------------------------------------

struct TqorRegisterRequest {
  std::string ctMail;
  std::string ctPassword;
  std::string ctSessionID;
};
TqorCommandPtr MakeRegisterCommand(const TqorRegisterRequest& pcRequest);
// Mail and password are needed; a missing session id reads as empty.
std::optional<TqorRegisterRequest> ReadRegisterRequest(const TqorBaseProtocolCommand& pcCommand);

// What a registered client needs to start its session. Refused: Boolean false.
struct TqorRegisterAnswer {
  std::string ctTunnelHost;
  std::int32_t clTunnelPort = 0;
  std::uint8_t coMode = 0;  // 0 a whole desktop, 1 one program
  std::string ctLogin;
  std::string ctStartCommand;
};
void SetRegisterAnswer(TqorBaseProtocolCommand& pcCommand, const TqorRegisterAnswer& pcAnswer);
// nullopt for a refusal, and for a "yes" without its tunnel data: no
// registration a session can start from.
std::optional<TqorRegisterAnswer> ReadRegisterAnswer(const TqorBaseProtocolCommand& pcAnswer);

// ---- 31: a chunk of a document, either way ----------------------------------------

struct TqorDocumentChunk {
  std::int32_t clTotal = 0;   // the whole document's size
  std::int32_t clHandle = 0;  // 0 (or less, from the server) in the first chunk
  QByteArray ccChunk;
  std::string ctFileInfo;
};
TqorCommandPtr MakeDocumentChunkCommand(const TqorDocumentChunk& pcChunk);
std::optional<TqorDocumentChunk> ReadDocumentChunk(const TqorBaseProtocolCommand& pcCommand);

// The server answers a chunk with accepted and handle, the client also with
// the file info (empty when it refused the chunk).
void SetDocumentChunkAnswer(TqorBaseProtocolCommand& pcCommand, bool pbAccepted, std::int32_t plHandle);
void SetDocumentChunkAnswer(TqorBaseProtocolCommand& pcCommand, bool pbAccepted, std::int32_t plHandle,
                            const std::string& ptFileInfo);
struct TqorDocumentChunkAnswer {
  bool cbAccepted = false;
  std::optional<std::int32_t> clHandle;  // for the next chunk
  std::optional<std::string> ctFileInfo;
};
// nullopt without the Boolean.
std::optional<TqorDocumentChunkAnswer> ReadDocumentChunkAnswer(const TqorBaseProtocolCommand& pcAnswer);

// ---- 33: scanner profiles ---------------------------------------------------------

// Boolean true and one String per profile name. Refused: Boolean false.
void SetScannerProfilesAnswer(TqorBaseProtocolCommand& pcCommand, const std::vector<std::string>& pcProfiles);
// The names (parameters of other kinds skipped); nullopt for a refusal or an
// answer without the Boolean.
std::optional<std::vector<std::string>> ReadScannerProfilesAnswer(const TqorBaseProtocolCommand& pcAnswer);

// ---- 34: open a URL ---------------------------------------------------------------

TqorCommandPtr MakeOpenURLCommand(const std::string& ptURL);
std::optional<std::string> ReadOpenURLRequest(const TqorBaseProtocolCommand& pcCommand);

// ---- 35, 36: a file name ----------------------------------------------------------

struct TqorFileNameRequest {
  std::string ctFilter;
  std::string ctDefaultExtension;
};
TqorCommandPtr MakeFileNameCommand(TqorFileRequestType peType, const TqorFileNameRequest& pcRequest);
std::optional<TqorFileNameRequest> ReadFileNameRequest(const TqorBaseProtocolCommand& pcCommand);
// Boolean chosen, then the name; nullopt (cancelled) is Boolean false alone.
void SetFileNameAnswer(TqorBaseProtocolCommand& pcCommand, const std::optional<std::string>& ptFileName);
struct TqorFileNameAnswer {
  bool cbChosen = false;
  std::string ctFileName;  // empty when not chosen
};
// nullopt without the Boolean, or chosen without a name.
std::optional<TqorFileNameAnswer> ReadFileNameAnswer(const TqorBaseProtocolCommand& pcAnswer);

// ---- 37: the server pulls a file --------------------------------------------------

struct TqorLoadFileRequest {
  std::string ctFileInfo;     // names the file wanted
  std::int32_t clHandle = 0;  // 0 in the first request
};
TqorCommandPtr MakeLoadFileCommand(const TqorLoadFileRequest& pcRequest);
std::optional<TqorLoadFileRequest> ReadLoadFileRequest(const TqorBaseProtocolCommand& pcCommand);

struct TqorLoadFileChunk {
  std::int32_t clHandle = 0;
  std::int32_t clTotal = 0;  // the whole file's size
  QByteArray ccChunk;
};
// Boolean true, then the next chunk of a running transfer; without one (no
// transfer under the handle) the Boolean alone.
void SetLoadFileAnswer(TqorBaseProtocolCommand& pcCommand, const std::optional<TqorLoadFileChunk>& pcChunk);
struct TqorLoadFileAnswer {
  bool cbAccepted = false;
  std::optional<TqorLoadFileChunk> ccChunk;  // all three parameters, or none
};
// nullopt without the Boolean.
std::optional<TqorLoadFileAnswer> ReadLoadFileAnswer(const TqorBaseProtocolCommand& pcAnswer);

// ---- 100: the server challenge ----------------------------------------------------

struct TqorChallengeRequest {
  std::string ctCode;           // the RCX code of a random text
  std::string ctClientVersion;  // empty when the client sent none
};
TqorCommandPtr MakeChallengeCommand(const TqorChallengeRequest& pcRequest);
// nullopt without the code.
std::optional<TqorChallengeRequest> ReadChallengeRequest(const TqorBaseProtocolCommand& pcCommand);

struct TqorChallengeAnswer {
  std::string ctPlain;  // the decoded text
  std::optional<std::string> ctServerVersion;
};
void SetChallengeAnswer(TqorBaseProtocolCommand& pcCommand, const TqorChallengeAnswer& pcAnswer);
// nullopt without the decoded text.
std::optional<TqorChallengeAnswer> ReadChallengeAnswer(const TqorBaseProtocolCommand& pcAnswer);
