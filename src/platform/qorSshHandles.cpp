/*
 * Formats a key's SHA256 fingerprint through libssh, freeing the raw hash and libssh's text; a
 * failed hash or format yields an empty string.
 */
#include "qorSshHandles.h"

std::string SshKeyFingerprint(const ssh_key pcKey) {
  unsigned char* lHash = nullptr;
  std::size_t lLength = 0;
  if (ssh_get_publickey_hash(pcKey, SSH_PUBLICKEY_HASH_SHA256, &lHash, &lLength) != SSH_OK) return std::string();
  const TqorSshText lText(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, lHash, lLength));
  ssh_clean_pubkey_hash(&lHash);
  return lText ? std::string(lText.get()) : std::string();
}
