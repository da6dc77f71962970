#pragma once
// The session server's key, pinned on first use per host and port, as
// OpenSSH's StrictHostKeyChecking=accept-new does: the keys seen before are
// kept in a known_hosts file of OpenSSH's format that the program owns
// (never the user's ~/.ssh, whose entries are for other programs). A key
// seen for the first time is recorded; a different one for the same host and
// port refuses the connection before anything is sent over it.
//
// Threads: called on the thread that connects, with the libssh session that
// it owns; the file may be shared by several processes of the same user
// (each appends whole lines).

#include <libssh/libssh.h>

#include <cstdint>
#include <string>

enum TqorKnownHostResult : std::uint8_t {
  khKnown,        // the key recorded for the host and port
  khRecorded,     // first contact: recorded now
  khNotRecorded,  // first contact, but the file cannot be written: taken for this process only
};

// Checks the connected session's key against ptFile (created owner-only with
// its folder when missing). Throws EqorSSHError: skKeyChanged with
// KeyChangedText when the host is known with another key, skKeyRefused when
// the file cannot be read. ptWhere names the server for messages.
TqorKnownHostResult CheckKnownHost(ssh_session pcSession, const std::string& ptFile, const std::string& ptWhere);

// "Der Schlüssel des Servers hat sich geändert …", naming both fingerprints
// and the file to edit when the change is expected.
std::string KeyChangedText(const std::string& ptWhere, const std::string& ptKnown, const std::string& ptOffered,
                           const std::string& ptFile);
