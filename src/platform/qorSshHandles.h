#pragma once
// Owning handles for libssh objects, shared by the client and the reference
// server, so that every early return and every exception frees what was made
// before it. Channels go before their session: holders declare the session
// first (members are destroyed in reverse declaration order).

#include <libssh/libssh.h>

#include <memory>
#include <string>

template <class TObject, void (*Free)(TObject*)>
struct TqorSshDeleter {
  void operator()(TObject* pcObject) const noexcept { Free(pcObject); }
};

// A session is told goodbye before it is freed; for a session that never got
// a socket ssh_disconnect does nothing. An open channel is closed by
// ssh_channel_free itself.
inline void CloseSshSession(ssh_session pcSession) {
  ssh_disconnect(pcSession);
  ssh_free(pcSession);
}

using TqorSshSession = std::unique_ptr<ssh_session_struct, TqorSshDeleter<ssh_session_struct, CloseSshSession>>;
using TqorSshChannel = std::unique_ptr<ssh_channel_struct, TqorSshDeleter<ssh_channel_struct, ssh_channel_free>>;
using TqorSshKey = std::unique_ptr<ssh_key_struct, TqorSshDeleter<ssh_key_struct, ssh_key_free>>;

// Text that libssh allocated (ssh_pki_export_privkey_base64, fingerprints).
struct TqorSshTextDeleter {
  void operator()(char* ptText) const noexcept { ssh_string_free_char(ptText); }
};
using TqorSshText = std::unique_ptr<char, TqorSshTextDeleter>;

// "SHA256:<base64>" as OpenSSH prints it; empty when libssh cannot hash the key.
std::string SshKeyFingerprint(const ssh_key pcKey);
