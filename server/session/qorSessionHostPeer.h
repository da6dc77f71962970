#pragma once
// What the session host keeps per protocol channel. Shared by the channel's
// command handler, the host's list and whichever thread drives the user at the
// moment, so that it outlives the last of them.

#include <cstdint>
#include <string>

#include "qorSessionHost.h"
#include "qorSessionHostChannel.h"
#include "qorSessionTransfers.h"

struct TqorSessionHost::TqorPeer {
  TqorPeer(TqorProtocolServerEndpoint& pcEndpoint, std::filesystem::path ptUploadFolder, TqorTransferLimits pcLimits)
      : ccChannel(pcEndpoint), ccUploads(std::move(ptUploadFolder), pcLimits), ccEndpoint(&pcEndpoint) {}

  TqorHostChannel ccChannel;
  TqorUploadAssembler ccUploads;
  TqorProtocolServerEndpoint* const ccEndpoint;  // identifies the channel; used through ccChannel only
  // Guarded by the host's lock.
  std::string ctMail;                // the configuration's spelling; empty until registered
  std::uint64_t clRegistration = 0;  // order of registration: the latest of a mail wins
};
