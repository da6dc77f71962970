#pragma once
// The fixed secrets of the RCX cipher. The server holds the same values, so
// none of them may change on one side only.

#include <QString>
#include <string_view>

struct TRCXKeyPair {
  QString KeyA;
  QString KeyB;
  // The code length the pair is used with; 0 for the protocol pair, whose
  // codes take the value's length (at most 64) instead.
  int FieldLen;
};

const TRCXKeyPair& ProtocolKeyPair();    // encrypted string parameters
const TRCXKeyPair& CredentialKeyPair();  // SSH account name and password
const TRCXKeyPair& ChallengeKeyPair();   // the server's proof of identity

// Used in place of both keys whenever a key has 16 characters or fewer.
std::string_view FallbackKeyA();  // 108 bytes
std::string_view FallbackKeyB();  // 108 bytes

// The key of the shared random source before its first stir.
std::string_view RandomStartValue();  // 16 bytes
