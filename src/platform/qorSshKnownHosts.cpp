#include "qorSshKnownHosts.h"

#include "qorSocket.h"
#include "qorSshClient.h"
#include "qorSshHandles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

struct TqorEntryDeleter {
  void operator()(ssh_knownhosts_entry* pcEntry) const noexcept { ssh_knownhosts_entry_free(pcEntry); }
};
using TqorKnownHostsEntry = std::unique_ptr<ssh_knownhosts_entry, TqorEntryDeleter>;

std::string OfferedFingerprint(ssh_session pcSession) {
  ssh_key lRawKey = nullptr;
  if (ssh_get_server_publickey(pcSession, &lRawKey) != SSH_OK) return "(unbekannt)";
  const TqorSshKey lKey(lRawKey);
  const std::string lPrint = SshKeyFingerprint(lKey.get());
  return lPrint.empty() ? "(unbekannt)" : lPrint;
}

std::string KnownFingerprint(ssh_session pcSession) {
  ssh_knownhosts_entry* lRaw = nullptr;
  ssh_session_get_known_hosts_entry(pcSession, &lRaw);
  const TqorKnownHostsEntry lEntry(lRaw);
  const std::string lPrint = lEntry && lEntry->publickey ? SshKeyFingerprint(lEntry->publickey) : std::string();
  return lPrint.empty() ? "(unbekannt)" : lPrint;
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
  return "Der Schlüssel des Servers hat sich geändert: " + ptWhere + " zeigt den Schlüssel " + ptOffered +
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
      throw EqorSSHError(KeyChangedText(ptWhere, KnownFingerprint(pcSession), OfferedFingerprint(pcSession), ptFile),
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
