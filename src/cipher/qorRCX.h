#pragma once
// RCX: an RC4-like byte stream cipher whose feedback byte carries the plain
// text into the key stream, hexadecimal conversion, and the process-wide random
// byte source built on the same cipher.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The 259 bytes of a cipher state; all arithmetic on them is modulo 256.
struct TRCXContext {
  std::array<std::uint8_t, 256> S;
  std::uint8_t i, j, f;
};

// Key setup. An empty key (plKeyLength < 1 or no key) acts as the one-byte key 0.
void RCXInit(TRCXContext& pcContext, const std::uint8_t* ppKey, int plKeyLength);
// ppIn and ppOut may be the same buffer, and may even be pcContext.S itself.
void RCXEncrypt(TRCXContext& pcContext, const std::uint8_t* ppIn, std::uint8_t* ppOut, int plCount);
void RCXDecrypt(TRCXContext& pcContext, const std::uint8_t* ppIn, std::uint8_t* ppOut, int plCount);
// Overwrites the whole context with zeros.
void RCXBurn(TRCXContext& pcContext);

// One fresh context keyed with ptKey, burned afterwards.
std::string EncryptWithKey(std::string_view ptBytes, std::string_view ptKey);
std::string DecryptWithKey(std::string_view ptBytes, std::string_view ptKey);

// Two upper-case digits per byte, high half first.
std::string BytesToHex(std::string_view ptBytes);
// An odd-length text gets a leading "0". Either case is accepted. Conversion
// stops at the first pair holding anything but a hexadecimal digit: the result
// then holds only the bytes of the pairs before it.
std::string HexToBytes(std::string_view ptText);

// The shared random byte source; safe to call from several threads.
void RCXRandomize();
std::string RCXRandomBytes(int plCount);
// Uniform in 0 .. plRange - 1; 0 when plRange <= 0. Drawn from a generator
// seeded by the operating system, not from the shared byte source.
int RCXRandomInt(int plRange);
