/*
 * Reads and writes RAIL PDUs as little-endian bytes, each behind a 4-byte header holding the order
 * type and the total length, header included. SplitRailPdus cuts a message into header-stripped
 * bodies whose spans point into the caller's buffer, so they stay valid only while that buffer
 * does. ParseRailExec and ParseRailSysCommand decode those bodies; the builders write a body and
 * then let WithHeader put the header in front of it.
 */
#include "qorRailPdu.h"

#include <QString>

namespace {

constexpr std::size_t clHeaderLength = 4;

std::uint16_t ReadU16(std::span<const std::uint8_t> pcBytes, std::size_t plAt) {
  // Little-endian: the bytes 0x34 0x12 give 0x1234. The caller ensures both bytes are in range.
  return static_cast<std::uint16_t>(pcBytes[plAt] | (pcBytes[plAt + 1] << 8));
}

std::uint32_t ReadU32(std::span<const std::uint8_t> pcBytes, std::size_t plAt) {
  // The low 16-bit word comes first.
  return static_cast<std::uint32_t>(ReadU16(pcBytes, plAt)) |
         (static_cast<std::uint32_t>(ReadU16(pcBytes, plAt + 2)) << 16);
}

void PutU16(std::vector<std::uint8_t>& pcOut, std::uint16_t plValue) {
  pcOut.push_back(static_cast<std::uint8_t>(plValue & 0xFF));
  pcOut.push_back(static_cast<std::uint8_t>(plValue >> 8));
}

void PutU32(std::vector<std::uint8_t>& pcOut, std::uint32_t plValue) {
  PutU16(pcOut, static_cast<std::uint16_t>(plValue & 0xFFFF));
  PutU16(pcOut, static_cast<std::uint16_t>(plValue >> 16));
}

// UTF-16LE without terminator; a trailing NUL some clients add is dropped.
std::string Utf8Of(std::span<const std::uint8_t> pcUtf16) {
  QString lText;
  lText.reserve(static_cast<qsizetype>(pcUtf16.size() / 2));
  // A trailing odd byte is ignored.
  for (std::size_t lAt = 0; lAt + 1 < pcUtf16.size(); lAt += 2)
    lText.append(QChar(ReadU16(pcUtf16, lAt)));
  while (lText.endsWith(QChar(0))) lText.chop(1);
  // QString joins surrogate pairs, and toStdString gives UTF-8.
  return lText.toStdString();
}

std::vector<std::uint8_t> WithHeader(std::uint16_t plType, const std::vector<std::uint8_t>& pcBody) {
  std::vector<std::uint8_t> lPdu;
  lPdu.reserve(clHeaderLength + pcBody.size());
  PutU16(lPdu, plType);
  // The total is cast to 16 bits, so callers keep bodies short.
  PutU16(lPdu, static_cast<std::uint16_t>(clHeaderLength + pcBody.size()));
  lPdu.insert(lPdu.end(), pcBody.begin(), pcBody.end());
  return lPdu;
}

}  // namespace

std::vector<TqorRailPdu> SplitRailPdus(std::span<const std::uint8_t> pcMessage) {
  std::vector<TqorRailPdu> lPdus;
  std::size_t lAt = 0;
  while (lAt < pcMessage.size()) {
    // Fewer than four bytes remain, too few for a header.
    if (pcMessage.size() - lAt < clHeaderLength) throw EqorRailError("RAIL header cut short");
    const std::uint16_t lType = ReadU16(pcMessage, lAt);
    const std::uint16_t lLength = ReadU16(pcMessage, lAt + 2);
    // The length counts the header: below it the body length would wrap.
    if (lLength < clHeaderLength) throw EqorRailError("RAIL length below its header");
    // The check subtracts instead of adding, and lAt < size holds inside the loop, so neither side
    // can overflow.
    if (lLength > pcMessage.size() - lAt) throw EqorRailError("RAIL length beyond the message");
    lPdus.push_back({lType, pcMessage.subspan(lAt + clHeaderLength, lLength - clHeaderLength)});
    // Each step advances at least 4 bytes, so the loop ends. A 10-byte message with lengths 6 and
    // 4 gives two PDUs with bodies of 2 and 0 bytes.
    lAt += lLength;
  }
  return lPdus;
}

TqorRailExec ParseRailExec(std::span<const std::uint8_t> pcBody) {
  // Flags at offset 0 and the three field lengths at 2, 4 and 6.
  constexpr std::size_t lFixed = 8;
  if (pcBody.size() < lFixed) throw EqorRailError("exec request cut short");
  const std::size_t lProgramLength = ReadU16(pcBody, 2);
  const std::size_t lWorkDirLength = ReadU16(pcBody, 4);
  const std::size_t lArgumentsLength = ReadU16(pcBody, 6);
  if (lProgramLength == 0 || lProgramLength > clMaxRailPath || lWorkDirLength > clMaxRailPath ||
      lArgumentsLength > clMaxRailArguments)
    throw EqorRailError("exec request field length out of range");
  // A field with an odd byte count cannot be UTF-16 code units.
  if ((lProgramLength | lWorkDirLength | lArgumentsLength) & 1)
    throw EqorRailError("exec request field not UTF-16");
  // Each length is bounded above, so the sum cannot overflow.
  if (lProgramLength + lWorkDirLength + lArgumentsLength > pcBody.size() - lFixed)
    throw EqorRailError("exec request fields beyond its size");
  TqorRailExec lExec;
  lExec.clFlags = ReadU16(pcBody, 0);
  std::size_t lAt = lFixed;
  // The three strings follow the fixed part back to back, in this order.
  lExec.ctProgram = Utf8Of(pcBody.subspan(lAt, lProgramLength));
  lAt += lProgramLength;
  lExec.ctWorkDir = Utf8Of(pcBody.subspan(lAt, lWorkDirLength));
  lAt += lWorkDirLength;
  lExec.ctArguments = Utf8Of(pcBody.subspan(lAt, lArgumentsLength));
  return lExec;
}

TqorRailSysCommand ParseRailSysCommand(std::span<const std::uint8_t> pcBody) {
  // A 4-byte window id and a 2-byte command, nothing more and nothing less.
  if (pcBody.size() != 6) throw EqorRailError("system command of wrong size");
  return {ReadU32(pcBody, 0), ReadU16(pcBody, 4)};
}

std::vector<std::uint8_t> RailHandshakePdu(std::uint32_t plBuildNumber) {
  std::vector<std::uint8_t> lBody;
  PutU32(lBody, plBuildNumber);
  // A 4-byte body, so the whole PDU is 8 bytes.
  return WithHeader(roHandshake, lBody);
}

std::vector<std::uint8_t> RailExecResultPdu(std::uint16_t plFlags, std::uint16_t plResult,
                                            std::uint32_t plRawResult, const std::string& ptProgram) {
  // left() counts UTF-16 code units, so at most 260 units, which is 520 bytes.
  const QString lProgram = QString::fromStdString(ptProgram).left(static_cast<qsizetype>(clMaxRailPath / 2));
  std::vector<std::uint8_t> lBody;
  PutU16(lBody, plFlags);
  PutU16(lBody, plResult);
  PutU32(lBody, plRawResult);
  PutU16(lBody, 0);  // padding
  // The client refuses an empty name.
  const QString lName = lProgram.isEmpty() ? QStringLiteral("?") : lProgram;
  // The name's length in bytes; for "ab", 4 bytes, a 16-byte body and a 20-byte PDU.
  PutU16(lBody, static_cast<std::uint16_t>(lName.size() * 2));
  for (const QChar lChar : lName) PutU16(lBody, lChar.unicode());
  return WithHeader(roExecResult, lBody);
}
