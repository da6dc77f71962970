#include "qorSshKnownHosts.h"

#include "qorSocket.h"
#include "qorSshClient.h"
#include "qorSshHandles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>

namespace {

std::string OfferedFingerprint(ssh_session pcSession) {
  ssh_key lRawKey = nullptr;
  if (ssh_get_server_publickey(pcSession, &lRawKey) != SSH_OK) return "(unbekannt)";
  const TqorSshKey lKey(lRawKey);
  const std::string lPrint = SshKeyFingerprint(lKey.get());
  return lPrint.empty() ? "(unbekannt)" : lPrint;
}

// libssh names the recorded key only when it matches; for the message we look
// it up ourselves: the first plain entry for this host and port with the
// offered key's type (OpenSSH's "changed" compares keys of one type). The
// file is ours, yet read as any input: lines and fields are bounded.
std::string KnownFingerprint(ssh_session pcSession, const std::string& ptFile) {
  char* lRawLine = nullptr;
  if (ssh_session_export_known_hosts_entry(pcSession, &lRawLine) != SSH_OK || lRawLine == nullptr) return "(unbekannt)";
  const TqorSshText lOwnLine(lRawLine);
  std::istringstream lOwn(lOwnLine.get());
  std::string lHost, lType;
  lOwn >> lHost >> lType;
  std::ifstream lFile(ptFile);
  std::string lLine;
  for (int lCount = 0; lCount < 100000 && std::getline(lFile, lLine); ++lCount) {
    if (lLine.size() > 16384) continue;
    std::istringstream lFields(lLine);
    std::string lHosts, lKeyType, lBase64;
    lFields >> lHosts >> lKeyType >> lBase64;
    if (lKeyType != lType || lBase64.empty()) continue;
    bool lMatches = false;
    for (std::size_t lFrom = 0; lFrom <= lHosts.size() && !lMatches;) {
      const std::size_t lComma = std::min(lHosts.find(',', lFrom), lHosts.size());
      lMatches = lHosts.compare(lFrom, lComma - lFrom, lHost) == 0;
      lFrom = lComma + 1;
    }
    if (!lMatches) continue;
    ssh_key lRawKey = nullptr;
    if (ssh_pki_import_pubkey_base64(lBase64.c_str(), ssh_key_type_from_name(lKeyType.c_str()), &lRawKey) != SSH_OK) {
      continue;
    }
    const TqorSshKey lKey(lRawKey);
    const std::string lPrint = SshKeyFingerprint(lKey.get());
    if (!lPrint.empty()) return lPrint;
  }
  return "(unbekannt)";
}

// The folder owner-only, the file owner-only, neither followed through a link
// planted in its place: another user must not read which servers we trust,
// nor add one.
bool PrepareFile(const std::string& ptFile) {
  std::error_code lError;
  const std::filesystem::path lFolder = std::filesystem::path(ptFile).parent_path();
  if (!lFolder.empty() && !std::filesystem::exists(lFolder, lError)) {
    std::filesystem::create_directories(lFolder, lError);
    if (lError) return false;
    ::chmod(lFolder.c_str(), 0700);
  }
  const TqorFd lFd(::open(ptFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  return lFd.Valid();
}

}  // namespace

std::string KeyChangedText(const std::string& ptWhere, const std::string& ptKnown, const std::string& ptOffered,
                           const std::string& ptFile) {
  return "Der Schlüssel des Servers hat sich geändert: " + ptWhere + " zeigt jetzt den Schlüssel " + ptOffered +
         ", bekannt ist " + ptKnown +
         ". Die Verbindung wurde nicht aufgebaut, denn ein anderer Rechner könnte sich als der Server ausgeben. "
         "Ist die Änderung erwartet, entfernen Sie den Eintrag des Servers aus der Datei " + ptFile + ".";
}

TqorKnownHostResult CheckKnownHost(ssh_session pcSession, const std::string& ptFile, const std::string& ptWhere) {
  // Both the user's and the system's list are ours: nothing else counts.
  if (ssh_options_set(pcSession, SSH_OPTIONS_KNOWNHOSTS, ptFile.c_str()) != SSH_OK ||
      ssh_options_set(pcSession, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, ptFile.c_str()) != SSH_OK) {
    throw EqorSSHError("Die Liste der bekannten Server kann nicht benutzt werden: " + ptFile, skKeyRefused);
  }
  switch (ssh_session_is_known_server(pcSession)) {
    case SSH_KNOWN_HOSTS_OK:
      return khKnown;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:  // a key of another type than the one recorded
      throw EqorSSHError(KeyChangedText(ptWhere, KnownFingerprint(pcSession, ptFile), OfferedFingerprint(pcSession), ptFile),
                         skKeyChanged);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      if (PrepareFile(ptFile) && ssh_session_update_known_hosts(pcSession) == SSH_OK) return khRecorded;
      return khNotRecorded;
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  throw EqorSSHError("Der Schlüssel des Servers " + ptWhere + " kann nicht geprüft werden: " +
                         ssh_get_error(pcSession),
                     skKeyRefused);
}
