#pragma once
// What the session server checks and answers before anything else: the fixed
// account's credentials and the challenge of command 100. Kept apart from the
// SSH machinery so that both can be checked without a connection.

#include <optional>
#include <string>
#include <string_view>

// The account every client logs in with, in plain text. It arrives as an RCX
// code made with the credential key pair.
inline constexpr std::string_view ctSessionAccountName =
    "4F0A9B3E7C21D58A6E0F3B9C2D7A415E8B0C6F2A9D3E71B5C4A08F6E2D9B3C17";

// True when ptCodedUser is a credential-pair code whose plain text is exactly
// the account name. Anything else, however malformed, is false.
bool IsSessionAccount(std::string_view ptCodedUser);

// True when ptCodedPassword is a valid credential-pair code. Each client makes
// its own password, so its content is not checked, only that a client holding
// the key pair made it.
bool IsSessionPassword(std::string_view ptCodedPassword);

// The plain text (8-bit, as it travels) of a challenge-pair code; none when the
// code does not pass the check.
std::optional<std::string> DecodeChallenge(std::string_view ptCode);

// A reply that a client must refuse: the text with the case of every letter
// swapped, so that it differs from the challenge only in letter case; a text
// without letters gets a character appended instead.
std::string MisspelledAnswer(const std::string& ptPlain);
