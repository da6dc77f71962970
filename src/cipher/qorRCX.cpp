/*
 * Implements the RCX stream cipher and the helpers built on it. RCXInit fills the table from the
 * key and sets i, j and the feedback byte f. Each step runs AdvanceState, XORs one byte with the
 * table and folds the plain byte into f, so both directions must see the same plain bytes in the
 * same order. Process makes one keyed pass; the shared source keeps one long-lived context that
 * RCXRandomize reseeds and RCXRandomBytes stirs, while RCXRandomInt draws from a separate Mersenne
 * Twister.
 */
#include "qorRCX.h"

#include "qorRCXKeys.h"

#include <chrono>
#include <mutex>
#include <random>

// Every member is a byte, so no padding arises and RCXBurn's loop over sizeof covers exactly the
// table and i, j, f.
static_assert(sizeof(TRCXContext) == 259, "the cipher state is exactly 259 bytes");

namespace {

// The largest int32_t value; the remainder keeps the seed below it before the +1.
constexpr std::int32_t clSeedModulus = 2147483647;

// The key schedule was defined on a signed 32-bit accumulator that wraps on
// overflow; the sum is formed unsigned so the wrap is not undefined behaviour.
std::int32_t WrappingAdd(std::int32_t plA, std::int32_t plB) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(plA) + static_cast<std::uint32_t>(plB));
}

// Steps 1 to 6 of a cipher step; returns the table index of the key byte.
// When i equals j the second store overwrites the first, and k must see that.
inline std::uint8_t AdvanceState(TRCXContext& pcContext) {
  pcContext.i = static_cast<std::uint8_t>(pcContext.i + 1);
  const std::uint8_t a = pcContext.S[pcContext.i];
  pcContext.j = static_cast<std::uint8_t>(pcContext.j + a);
  pcContext.S[pcContext.i] = static_cast<std::uint8_t>(pcContext.S[pcContext.j] ^ pcContext.f);
  pcContext.S[pcContext.j] = static_cast<std::uint8_t>(a - pcContext.f);
  // Case i == j: a is 0; with f = 5 the first store writes 5, the second overwrites it with 0 - 5
  // = 251, and k is 251.
  return static_cast<std::uint8_t>(a + pcContext.S[pcContext.i]);
}

// Milliseconds of the monotonic clock cut to 32 bits; only the low three bytes reach the shared
// source.
std::uint32_t TickCount() {
  const auto lNow = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(lNow).count());
}

// One context for the whole process; every use holds ccLock, since each stir rewrites all 259
// bytes.
struct TRCXSharedSource {
  std::mutex ccLock;
  TRCXContext ccContext{};
  TRCXSharedSource() {
    const std::string_view lStart = RandomStartValue();
    RCXInit(ccContext, reinterpret_cast<const std::uint8_t*>(lStart.data()), static_cast<int>(lStart.size()));
  }
  // Encrypting the table with itself as input and output is what mixes it.
  void Stir() { RCXEncrypt(ccContext, ccContext.S.data(), ccContext.S.data(), 256); }
};

TRCXSharedSource& SharedSource() {
  static TRCXSharedSource lSource;
  return lSource;
}

// Eight operating-system words through seed_seq seed the engine; the lock guards it because every
// draw changes its state.
struct TRCXNumberSource {
  std::mutex ccLock;
  std::mt19937 ccEngine;
  TRCXNumberSource() {
    std::random_device lDevice;
    std::array<std::uint32_t, 8> laSeed{};
    for (auto& lWord : laSeed) lWord = lDevice();
    std::seed_seq lSequence(laSeed.begin(), laSeed.end());
    ccEngine.seed(lSequence);
  }
};

TRCXNumberSource& NumberSource() {
  static TRCXNumberSource lSource;
  return lSource;
}

// Each call keys a fresh context, so no key stream carries over between calls.
std::string Process(std::string_view ptBytes, std::string_view ptKey, bool pbEncrypt) {
  TRCXContext lContext;
  RCXInit(lContext, reinterpret_cast<const std::uint8_t*>(ptKey.data()), static_cast<int>(ptKey.size()));
  std::string lResult(ptBytes.size(), '\0');
  const auto* lIn = reinterpret_cast<const std::uint8_t*>(ptBytes.data());
  auto* lOut = reinterpret_cast<std::uint8_t*>(lResult.data());
  if (pbEncrypt) {
    RCXEncrypt(lContext, lIn, lOut, static_cast<int>(ptBytes.size()));
  } else {
    RCXDecrypt(lContext, lIn, lOut, static_cast<int>(ptBytes.size()));
  }
  RCXBurn(lContext);
  return lResult;
}

int HexValue(char pcDigit) {
  if (pcDigit >= '0' && pcDigit <= '9') return pcDigit - '0';
  if (pcDigit >= 'A' && pcDigit <= 'F') return pcDigit - 'A' + 10;
  if (pcDigit >= 'a' && pcDigit <= 'f') return pcDigit - 'a' + 10;
  return -1;
}

}  // namespace

void RCXInit(TRCXContext& pcContext, const std::uint8_t* ppKey, int plKeyLength) {
  static constexpr std::uint8_t clEmptyKey = 0;
  if (ppKey == nullptr || plKeyLength < 1) {
    ppKey = &clEmptyKey;
    plKeyLength = 1;
  }
  std::array<std::uint8_t, 256> laTemp;
  std::int32_t lSeed = 0;
  for (int n = 0; n < 256; ++n) {
    pcContext.S[n] = static_cast<std::uint8_t>(n);
    // With the one-byte key 3: at n = 0 laTemp[0] = 3 and the seed becomes 772; at n = 1 the low
    // seed byte is 4, so laTemp[1] = 7 and the seed becomes 2572.
    laTemp[n] = static_cast<std::uint8_t>(ppKey[n % plKeyLength] ^ static_cast<std::uint8_t>(lSeed));
    // % truncates toward zero, so a wrapped negative sum keeps its sign.
    lSeed = WrappingAdd(lSeed, 257 * laTemp[n]) % clSeedModulus + 1;
  }
  pcContext.i = 0;
  pcContext.j = 0;
  // The final seed splits into bytes: 2572 = 10 * 256 + 12 gives t = 12 and f = 10.
  std::uint8_t t = static_cast<std::uint8_t>(lSeed);
  pcContext.f = static_cast<std::uint8_t>(static_cast<std::uint32_t>(lSeed) >> 8);
  // An RC4-style shuffle, except that t starts from the seed and mixes laTemp instead of the raw
  // key.
  for (int k = 0; k < 256; ++k) {
    t = static_cast<std::uint8_t>(t + pcContext.S[k] + laTemp[k]);
    std::swap(pcContext.S[k], pcContext.S[t]);
  }
  // Volatile stores keep the key-derived bytes from staying on the stack.
  volatile std::uint8_t* lWipe = laTemp.data();
  for (std::size_t n = 0; n < laTemp.size(); ++n) lWipe[n] = 0;
}

void RCXEncrypt(TRCXContext& pcContext, const std::uint8_t* ppIn, std::uint8_t* ppOut, int plCount) {
  for (int p = 0; p < plCount; ++p) {
    const std::uint8_t k = AdvanceState(pcContext);
    // Read only now: the input may be the table that AdvanceState just changed.
    const std::uint8_t x = ppIn[p];
    ppOut[p] = static_cast<std::uint8_t>(x ^ pcContext.S[k]);
    // f absorbs the plain byte, so every later key byte depends on all earlier plain text.
    pcContext.f = static_cast<std::uint8_t>(pcContext.f ^ x);
  }
}

void RCXDecrypt(TRCXContext& pcContext, const std::uint8_t* ppIn, std::uint8_t* ppOut, int plCount) {
  for (int p = 0; p < plCount; ++p) {
    const std::uint8_t k = AdvanceState(pcContext);
    const std::uint8_t x = static_cast<std::uint8_t>(ppIn[p] ^ pcContext.S[k]);
    ppOut[p] = x;
    // Folding the recovered plain byte keeps f equal to the encrypting side's; one damaged cipher
    // byte therefore garbles every byte after it.
    pcContext.f = static_cast<std::uint8_t>(pcContext.f ^ x);
  }
}

void RCXBurn(TRCXContext& pcContext) {
  // volatile keeps the compiler from dropping stores to a context about to die.
  volatile std::uint8_t* lBytes = reinterpret_cast<volatile std::uint8_t*>(&pcContext);
  for (std::size_t n = 0; n < sizeof(TRCXContext); ++n) lBytes[n] = 0;
}

std::string EncryptWithKey(std::string_view ptBytes, std::string_view ptKey) { return Process(ptBytes, ptKey, true); }

std::string DecryptWithKey(std::string_view ptBytes, std::string_view ptKey) { return Process(ptBytes, ptKey, false); }

std::string BytesToHex(std::string_view ptBytes) {
  static constexpr char caDigits[] = "0123456789ABCDEF";
  std::string lText;
  lText.reserve(ptBytes.size() * 2);
  for (char c : ptBytes) {
    const auto b = static_cast<std::uint8_t>(c);
    lText.push_back(caDigits[b >> 4]);
    lText.push_back(caDigits[b & 0x0F]);
  }
  return lText;
}

std::string HexToBytes(std::string_view ptText) {
  // An odd text is read as if it had a leading "0".
  const std::size_t lOdd = ptText.size() % 2;
  const std::size_t lPairs = (ptText.size() + lOdd) / 2;
  std::string lBytes;
  lBytes.reserve(lPairs);
  for (std::size_t p = 0; p < lPairs; ++p) {
    // Example "ABC": lOdd = 1, two pairs; p = 0 gives 0x0A from 'A', p = 1 reads indices 1 and 2
    // for 0xBC. At p = 0 the index 2 * p - lOdd would wrap as size_t, so the conditional must skip
    // it.
    const int lHigh = (p == 0 && lOdd) ? 0 : HexValue(ptText[2 * p - lOdd]);
    const int lLow = HexValue(ptText[2 * p + 1 - lOdd]);
    if (lHigh < 0 || lLow < 0) break;
    lBytes.push_back(static_cast<char>(lHigh << 4 | lLow));
  }
  return lBytes;
}

void RCXRandomize() {
  const std::uint32_t lTicks = TickCount();
  TRCXSharedSource& lSource = SharedSource();
  const std::lock_guard lGuard(lSource.ccLock);
  // Only f, i and j take the clock bytes; the table keeps its earlier mixing, so each call adds to
  // the state rather than replacing it.
  lSource.ccContext.f = static_cast<std::uint8_t>(lTicks);
  lSource.ccContext.i = static_cast<std::uint8_t>(lTicks >> 8);
  lSource.ccContext.j = static_cast<std::uint8_t>(lTicks >> 16);
  lSource.Stir();
}

std::string RCXRandomBytes(int plCount) {
  if (plCount <= 0) return {};
  std::string lBytes(static_cast<std::size_t>(plCount), '\0');
  TRCXSharedSource& lSource = SharedSource();
  const std::lock_guard lGuard(lSource.ccLock);
  for (char& c : lBytes) {
    // Each output byte costs a full 256-byte stir, and only S[0] is handed out.
    lSource.Stir();
    c = static_cast<char>(lSource.ccContext.S[0]);
  }
  return lBytes;
}

int RCXRandomInt(int plRange) {
  if (plRange <= 0) return 0;
  TRCXNumberSource& lSource = NumberSource();
  const std::lock_guard lGuard(lSource.ccLock);
  return std::uniform_int_distribution<int>(0, plRange - 1)(lSource.ccEngine);
}
