#pragma once
// Files the session host keeps for documents that travel between server and
// client: bytes are gathered in a hidden part file and, once complete, moved
// under a name of their own that no text from the network can steer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qorSocket.h"

class EqorSessionStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest name SafeFileName gives, sequence number not counted.
inline constexpr std::size_t clSafeNameLimit = 100;

// A file name made from a text the client chose (a file info, a path): the
// part after the last '/', '\\', ':' or '=', every byte other than A-Z, a-z,
// 0-9, '.', '_' and '-' replaced by '_', leading dots and dashes dropped, cut
// to clSafeNameLimit (keeping a short extension). Never empty, never a path,
// never "." or "..".
std::string SafeFileName(std::string_view ptSource);

// A hidden file in a folder that grows by appending and, unless stored, is
// removed again when it goes.
class TqorPartFile {
 public:
  // Makes the folder when it is missing. Throws EqorSessionStoreError.
  explicit TqorPartFile(std::filesystem::path ptFolder);
  ~TqorPartFile();
  TqorPartFile(const TqorPartFile&) = delete;
  TqorPartFile& operator=(const TqorPartFile&) = delete;

  // Throws EqorSessionStoreError (disk full, ...).
  void Append(const char* ppData, std::size_t plCount);
  std::int64_t Size() const { return clSize; }

  // Moves the bytes to "<folder>/<sequence>-<SafeFileName(ptNameSource)>" and,
  // with ptInfoUtf8, writes that text to the same name plus ".info". The
  // sequence number is the lowest free one from a process-wide counter on, so
  // that nothing already there is overwritten. Returns the stored path.
  // Throws EqorSessionStoreError; the part file is gone either way.
  std::filesystem::path Store(std::string_view ptNameSource, const std::optional<std::string>& ptInfoUtf8);

 private:
  void Discard();

  std::filesystem::path ctFolder;
  std::filesystem::path ctPath;
  TqorFd ccFile;
  std::int64_t clSize = 0;
};
