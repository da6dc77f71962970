/*
 * Buffers the raw bytes of one connection and cuts complete commands from its front. AddData
 * appends bytes. ReadCommand reads the 14-byte header and waits until all the announced parameter
 * bytes have arrived. It then hands those bytes, still unparsed, to a new command that carries the
 * header fields and the reader's budget, and drops them from the input. A partial command stays
 * buffered across calls, so AddData and ReadCommand can alternate in any order.
 */
#include "qorProtocolCommandHandler.h"

#include "qorProtocolErrors.h"

namespace {

// Builds a little-endian int32 with the low byte first: bytes 01 00 00 00 give 1, and FF FF FF FF
// give -1 through the unsigned-to-signed cast.
std::int32_t Int32At(const std::uint8_t* ppBytes) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ppBytes[0]) | static_cast<std::uint32_t>(ppBytes[1]) << 8 |
                                   static_cast<std::uint32_t>(ppBytes[2]) << 16 |
                                   static_cast<std::uint32_t>(ppBytes[3]) << 24);
}

}  // namespace

void TqorBaseProtocolCommandHandler::AddData(const void* ppData, int plLength) {
  // Zero and negative lengths add nothing.
  if (plLength > 0) ccInput.Append(ppData, static_cast<std::size_t>(plLength));
}

std::unique_ptr<TqorBaseProtocolCommand> TqorBaseProtocolCommandHandler::ReadCommand() {
  // Below 14 bytes not even the header is complete, so nothing is taken and no command is
  // returned.
  if (ccInput.Size() < static_cast<std::size_t>(clCommandHeaderSize)) return nullptr;

  const std::uint8_t* lHeader = ccInput.Data();
  const std::uint8_t lCommandID = lHeader[0];
  const std::int32_t lMessageID = Int32At(lHeader + 1);
  const std::int32_t lTimeout = Int32At(lHeader + 5);
  const bool lIsAnswer = lHeader[9] != 0;
  // A negative announced size is read as 0, so such a header becomes a command without parameters.
  const std::int32_t lParamSize = std::max<std::int32_t>(Int32At(lHeader + 10), 0);
  // The size is checked before the body arrives, so a corrupt header fails at once instead of
  // buffering up to the announced size.
  if (lParamSize > clMaxParamSize) {
    throw EqorStreamError("protocol error: command " + std::to_string(lCommandID) + " announces " +
                            std::to_string(lParamSize) + " parameter bytes");
  }

  std::unique_ptr<TqorBaseProtocolCommand> lCommand;
  // Until the header and all P bytes are buffered, null is returned and the input is left
  // untouched, so the next call parses the same header again; P = 100 needs 114 buffered bytes.
  if (ccInput.Size() >= static_cast<std::size_t>(clCommandHeaderSize) + static_cast<std::size_t>(lParamSize)) {
    lCommand = std::make_unique<TqorBaseProtocolCommand>(lCommandID);
    lCommand->SetMessageID(lMessageID);
    lCommand->SetTimeout(lTimeout);
    lCommand->SetIsAnswer(lIsAnswer);
    lCommand->SetReadBudget(ccReadBudget);
    lCommand->AssignData(lHeader + clCommandHeaderSize, lParamSize);
    // Header and parameters are dropped only after AssignData, because lHeader points into the
    // input buffer.
    ccInput.Take(nullptr, static_cast<std::size_t>(clCommandHeaderSize) + static_cast<std::size_t>(lParamSize));
  }

  // An answer for a request whose own bytes are not all out yet would be
  // merged behind those stale bytes; only reported, never changed.
  if (ccOwner != nullptr && ccOwner->ReaderDebug() && ccOwner->RequestHasUnsentBytes(lMessageID)) {
    ccOwner->LogDebug("Size Error");
  }
  return lCommand;
}
