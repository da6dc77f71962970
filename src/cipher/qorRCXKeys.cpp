/*
 * Holds the RCX cipher's fixed byte strings as char arrays, checks each length at compile time and
 * hands them out through free functions. The three key pairs are converted to QStrings by
 * AnsiToText on the first call of their accessor and kept in function-local statics, which C++
 * initialises exactly once even with concurrent first callers. The fallback keys and the random
 * start value are returned as raw byte views into arrays that live for the whole program.
 */
#include "qorRCXKeys.h"

#include "qorCodePage.h"

// Every key is kept as its Windows-1252 bytes: that is the form the server
// compares, and it does not depend on the encoding of this source file.
// Literals are split after a hex escape wherever a hex digit follows.

namespace {

// Each array holds the key's bytes plus the terminating zero that the literal adds; only the bytes
// reach callers, through Bytes.
constexpr char caProtocolKeyA[] =
    "\xB9I\xD3O\xAC\x84_\xA4" "e6~\xA6j\x87x+]\x80\x88" "6v^7\x9Fm3Q\xFFr\x80\xF3" "A"
    "Vz\xF1" "0^!\xDD.\x98" "2L<\xB4Ghd.|xg\xE1{\xF9\xE9vPeO\xA8\x8C" "8C4\xE8\xB8m08"
    "cY\x96<0\x92p!\xDC\xB8,\xB3H\xD2" "d)P\x9Em\xD8\xEBw\x9A" "0I\xA8" "a\x96R\x95"
    "\xD0" "e2ya";
constexpr char caProtocolKeyB[] =
    "9:f*2r9zc{d1n\"l4m'9zi6]5]0kb5gne]u2r6jmj2*4~5w3\xB4k|p2#|6\\pxng26qx|q|a8+u60#4"
    "\xB4" "43}6sis\xFA~m6sa8!8lv_.{xb#k\xE2hh\"";

constexpr char caCredentialKeyA[] =
    "[0t/h\x8B" "fH\xE6WO-+\xA4" "2\x85\xAA" "9<eV4J\x93y\xB0OQ\x9C" "C\x86-\x95\xE7" "9"
    "F\xDBT\x9E\x93m\xB0@i\x87\x9AqE\x88\xE0\x9A\xBF\x96\x80" "5\x98k9\xAF\xACs\xBD" "b"
    "\xC4=\xB9\xA4\x8E" "2s\xC6" "3*62N^r\xF6\xD7\xCD" "D-j+U\xEF\x8A@z\xC8&dtJ\xAF" "6"
    "\xFE" "bX;A>L}";
constexpr char caCredentialKeyB[] =
    "{-\xC0" "8I:08YMqSu51i\xCDKT3B4l^y\?Gw{A4b\?S|~hp\xE2H\xC2.fC\xFFq9*j4K&:-AlQ<O)"
    "2lGS4!7766-Y{20;Mc2f\xCE-\xE9HFu0aF\"5Fhe8ks\"IIk525v";

constexpr char caChallengeKeyA[] =
    "Mu\xE2j\?y0MKF|\xF8R\xF9Z=re1ro P04QP8J\xF1^`\xE2\xE6\xFF\xE1z7i2p\xE7v|+yx=*6z)"
    "\xC5\xCAO\xDE(0Q\xEDXk5[t|k]QXz8lQ`|\xFA" "B4jrw6!Toc\xD4" "5q5t";
constexpr char caChallengeKeyB[] =
    "\xB9" "48Z\xEF\xBBQ^\xAE" "2\xFA" "0nG0\xA2<e^I2\xD7" "3Y\xB0|yC$]m7>j\xDC" "7nB"
    "KnkY60\xB0Wpk\xA4;w\xE1V.6\xA9\xE3j\xA6k0\xA4TTRV&lPH5h\xCC%\xFD\xCEvzzq*Z\xFAi"
    "\xB4~Q0l|l*";

// Written entirely as hex escapes. FallbackKeyA returns these bytes unconverted, unlike the pair
// keys, which pass through AnsiToText.
constexpr char caFallbackKeyA[] =
    "\xF2\x63\xAF\x1A\x3D\x52\x14\xB0\x1F\x1D\xDC\x4B"
    "\x1C\x6F\x49\xE7\x2D\xC2\xBC\x07\xB4\x73\x06\x15"
    "\x32\xBF\x3C\x52\xC4\x8D\x45\x79\x3E\x55\x0B\xCC"
    "\x4E\xBF\x80\xC5\x7A\x98\x81\x54\xBE\xAC\xC0\x22"
    "\x05\x03\x30\x64\x3D\x1A\xB7\x73\xD8\xD9\xF5\x21"
    "\x85\x04\x1C\x26\xF0\x48\x6E\xD7\x4B\xA6\xDE\xD7"
    "\x31\x72\xEE\x2E\xA5\x67\x35\xEF\xBB\x37\x58\x5F"
    "\xBC\xA5\xDD\xA8\xA3\x9F\x78\x52\xB5\x6C\xD0\xCE"
    "\xED\x5A\xCB\x6B\x41\x5C\xE7\xD8\xC0\x07\x24\x76";
constexpr char caFallbackKeyB[] =
    "\xDE\x4E\x19\xB2\xF8\x75\xDB\x7A\x54\xCF\x7F\xED"
    "\x76\x45\xDE\xD5\xB5\x7C\x15\x13\x39\xFC\xF9\x3F"
    "\xCA\xD3\x53\xD9\xEA\x8B\x70\xCC\x67\xFA\xA6\xF6"
    "\x02\xDB\x56\xA1\x93\xFB\xBA\x0A\x9E\xF1\xBA\x0A"
    "\x8F\x6A\x2E\x1F\x4E\xCF\xBF\x19\xA9\x84\xE3\x96"
    "\xD4\x0B\x3C\xEC\x1D\x5C\xAC\x81\xEC\x6D\x6C\xD7"
    "\x69\x1F\x77\x9F\x50\xC0\x71\x4F\xC0\xED\x9D\x53"
    "\xE7\xD1\xE9\xF6\x76\xE5\xB5\x6F\x98\x49\x07\xA7"
    "\x9B\xA7\x76\x2F\xD9\x66\x97\x9A\x81\x28\xD1\x64";

// The GUID {CE2C7E85-894C-47BA-A263-179CA3551267} in its memory layout.
constexpr char caRandomStartValue[] =
    "\x85\x7E\x2C\xCE\x4C\x89\xBA\x47\xA2\x63\x17\x9C"
    "\xA3\x55\x12\x67";

// sizeof counts the literal's closing zero, hence the minus one. If a literal is not split after
// an escape, for example "\xA4e6" instead of "\xA4" "e6", the following hex digits are swallowed
// into the escape, which changes both the bytes and the count; these checks reject that at compile
// time.
static_assert(sizeof(caProtocolKeyA) - 1 == 105 && sizeof(caProtocolKeyB) - 1 == 105);
static_assert(sizeof(caCredentialKeyA) - 1 == 105 && sizeof(caCredentialKeyB) - 1 == 105);
static_assert(sizeof(caChallengeKeyA) - 1 == 92 && sizeof(caChallengeKeyB) - 1 == 92);
static_assert(sizeof(caFallbackKeyA) - 1 == 108 && sizeof(caFallbackKeyB) - 1 == 108);
static_assert(sizeof(caRandomStartValue) - 1 == 16);

template <std::size_t N>
constexpr std::string_view Bytes(const char (&paText)[N]) {
  // The length comes from the array type as N - 1 rather than from a search for a zero, so a zero
  // byte inside a key would not shorten the view.
  return std::string_view(paText, N - 1);
}

}  // namespace

const TRCXKeyPair& ProtocolKeyPair() {
  static const TRCXKeyPair lPair{AnsiToText(Bytes(caProtocolKeyA)), AnsiToText(Bytes(caProtocolKeyB)), 0};
  return lPair;
}

const TRCXKeyPair& CredentialKeyPair() {
  // Uses the same field length, 128, as the one CredentialCode passes to RCXEncodeWith, so both
  // the name and the password become codes of that fixed length.
  static const TRCXKeyPair lPair{AnsiToText(Bytes(caCredentialKeyA)), AnsiToText(Bytes(caCredentialKeyB)), 128};
  return lPair;
}

const TRCXKeyPair& ChallengeKeyPair() {
  static const TRCXKeyPair lPair{AnsiToText(Bytes(caChallengeKeyA)), AnsiToText(Bytes(caChallengeKeyB)), 128};
  return lPair;
}

std::string_view FallbackKeyA() { return Bytes(caFallbackKeyA); }

std::string_view FallbackKeyB() { return Bytes(caFallbackKeyB); }

std::string_view RandomStartValue() { return Bytes(caRandomStartValue); }
