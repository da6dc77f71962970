/*
 * Turns client-chosen text into a bare file name, and gathers upload bytes in a hidden part file
 * that is later moved to a numbered name. Every file is made with an exclusive create that refuses
 * any existing entry, a symlink included, and two process-wide counters only suggest the next
 * number to try. A part file lives from its constructor through Append calls until Store renames
 * it or Discard removes it; the destructor runs Discard, and so does Store on every way out.
 */
#include "qorSessionStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

// Hint for the next free sequence number; the exclusive create decides.
std::atomic<unsigned> glNextSequence{1};
std::atomic<unsigned> glNextPart{1};

// Reads errno when called, so it must come before any other call that could change errno; Store
// saves and restores errno around an unlink for that reason.
std::string ErrnoText(const std::string& ptWhat) { return ptWhat + ": " + std::strerror(errno); }

bool SafeByte(char pcByte) {
  return (pcByte >= 'A' && pcByte <= 'Z') || (pcByte >= 'a' && pcByte <= 'z') || (pcByte >= '0' && pcByte <= '9') ||
         pcByte == '.' || pcByte == '_' || pcByte == '-';
}

void WriteAll(int plFd, const char* ppData, std::size_t plCount, const std::filesystem::path& ptPath) {
  while (plCount > 0) {
    const ssize_t lWritten = ::write(plFd, ppData, plCount);
    if (lWritten < 0 && errno == EINTR) continue;
    if (lWritten <= 0) throw EqorSessionStoreError(ErrnoText("cannot write " + ptPath.string()));
    ppData += lWritten;
    plCount -= static_cast<std::size_t>(lWritten);
  }
}

// Creates the file only when nothing has that name yet.
TqorFd CreateExclusive(const std::filesystem::path& ptPath) {
  return TqorFd(::open(ptPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

std::string SafeFileName(std::string_view ptSource) {
  // Only the text after the last separator is kept: "C:\docs\..report.pdf" leaves "..report.pdf",
  // whose leading dots are then dropped to give "report.pdf".
  const std::size_t lCut = ptSource.find_last_of("/\\:=");
  std::string_view lLast = lCut == std::string_view::npos ? ptSource : ptSource.substr(lCut + 1);
  std::string lName;
  for (const char lByte : lLast) {
    // Only leading dots and dashes are skipped; a replaced byte becomes '_' and ends the skipping,
    // so no name starts with '.' or '-'.
    if (lName.empty() && (lByte == '.' || lByte == '-')) continue;
    lName.push_back(SafeByte(lByte) ? lByte : '_');
  }
  if (lName.size() > clSafeNameLimit) {
    // A dot within the last 16 bytes marks an extension that survives the cut: a 120-byte name
    // ending in ".pdf" becomes its first 96 bytes plus ".pdf", exactly 100.
    constexpr std::size_t clExtensionLimit = 16;
    const std::size_t lDot = lName.rfind('.');
    const std::string lExtension =
        lDot != std::string::npos && lName.size() - lDot <= clExtensionLimit ? lName.substr(lDot) : std::string();
    lName = lName.substr(0, clSafeNameLimit - lExtension.size()) + lExtension;
  }
  return lName.empty() ? std::string("document") : lName;
}

TqorPartFile::TqorPartFile(std::filesystem::path ptFolder) : ctFolder(std::move(ptFolder)) {
  std::error_code lError;
  std::filesystem::create_directories(ctFolder, lError);
  if (lError) throw EqorSessionStoreError("cannot make " + ctFolder.string() + ": " + lError.message());
  for (int lTry = 0; lTry < 1000 && !ccFile; ++lTry) {
    ctPath = ctFolder / (".part-" + std::to_string(::getpid()) + "-" + std::to_string(glNextPart.fetch_add(1)));
    ccFile = CreateExclusive(ctPath);
    if (!ccFile && errno != EEXIST) throw EqorSessionStoreError(ErrnoText("cannot create " + ctPath.string()));
  }
  if (!ccFile) throw EqorSessionStoreError("no free part file name in " + ctFolder.string());
}

TqorPartFile::~TqorPartFile() { Discard(); }

void TqorPartFile::Discard() {
  ccFile.Reset();
  // The file is closed before it is unlinked, and clearing the path makes a second Discard, or one
  // after a successful Store, leave the stored file alone.
  if (!ctPath.empty()) ::unlink(ctPath.c_str());
  ctPath.clear();
}

void TqorPartFile::Append(const char* ppData, std::size_t plCount) {
  if (!ccFile) throw EqorSessionStoreError("the part file is gone");
  WriteAll(ccFile.Get(), ppData, plCount, ctPath);
  clSize += static_cast<std::int64_t>(plCount);
}

std::filesystem::path TqorPartFile::Store(std::string_view ptNameSource, const std::optional<std::string>& ptInfoUtf8) {
  if (!ccFile) throw EqorSessionStoreError("the part file is gone");
  // The guard runs Discard on every way out, so the part file is removed on each failure, and
  // after a rename only its cleared path is left.
  struct TqorDiscardOnExit {
    TqorPartFile& ccPart;
    ~TqorDiscardOnExit() { ccPart.Discard(); }
  } lDiscard{*this};

  const std::string lName = SafeFileName(ptNameSource);
  constexpr int clMaxTries = 100000;
  for (int lTry = 0; lTry < clMaxTries; ++lTry) {
    char laNumber[16];
    // A counter value of 7 gives "000007-report.pdf"; fetch_add gives concurrent calls different
    // numbers.
    std::snprintf(laNumber, sizeof laNumber, "%06u-", glNextSequence.fetch_add(1));
    const std::filesystem::path lTarget = ctFolder / (laNumber + lName);
    const std::filesystem::path lInfoPath = ctFolder / (laNumber + lName + ".info");
    // Both names are taken before anything moves, so that a stored file
    // never replaces one of an earlier run.
    TqorFd lTargetHold = CreateExclusive(lTarget);
    if (!lTargetHold) {
      if (errno == EEXIST) continue;
      throw EqorSessionStoreError(ErrnoText("cannot create " + lTarget.string()));
    }
    TqorFd lInfo;
    if (ptInfoUtf8) {
      lInfo = CreateExclusive(lInfoPath);
      if (!lInfo) {
        const int lError = errno;
        ::unlink(lTarget.c_str());
        // The target is given back before the next number is tried, so a clash on the info name
        // leaves no empty placeholder behind.
        if (lError == EEXIST) continue;
        errno = lError;
        throw EqorSessionStoreError(ErrnoText("cannot create " + lInfoPath.string()));
      }
    }
    try {
      if (lInfo) WriteAll(lInfo.Get(), ptInfoUtf8->data(), ptInfoUtf8->size(), lInfoPath);
      ccFile.Reset();
      if (::rename(ctPath.c_str(), lTarget.c_str()) != 0) {
        throw EqorSessionStoreError(ErrnoText("cannot move " + ctPath.string() + " to " + lTarget.string()));
      }
      ctPath.clear();
    } catch (...) {
      ::unlink(lTarget.c_str());
      if (ptInfoUtf8) ::unlink(lInfoPath.c_str());
      throw;
    }
    return lTarget;
  }
  throw EqorSessionStoreError("no free file name for " + lName + " in " + ctFolder.string());
}
