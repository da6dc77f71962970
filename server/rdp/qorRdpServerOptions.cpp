/*
 * Parses the server's argument list into TqorRdpServerOptions in one pass, stopping at the first
 * problem with a message in ptError. Flags set booleans, and value options consume the next
 * argument. The port must be a whole decimal number in range.
 */
#include "qorRdpServerOptions.h"

#include <charconv>

std::optional<TqorRdpServerOptions> ParseRdpServerOptions(const std::vector<std::string>& pcArgs,
                                                          std::string& ptError) {
  TqorRdpServerOptions lOptions;
  bool lHasPort = false;
  for (std::size_t lAt = 0; lAt < pcArgs.size(); ++lAt) {
    const std::string& lArg = pcArgs[lAt];
    const bool lHasValue = lAt + 1 < pcArgs.size();
    if (lArg == "--exec-fails") {
      lOptions.cbExecFails = true;
    } else if (lArg == "--no-window") {
      lOptions.cbNoWindow = true;
    } else if ((lArg == "--port" || lArg == "--sam" || lArg == "--cert-dir") && !lHasValue) {
      ptError = lArg + " needs a value";
      return std::nullopt;
    } else if (lArg == "--port") {
      const std::string& lValue = pcArgs[++lAt];
      int lPort = 0;
      const auto [lEnd, lCode] = std::from_chars(lValue.data(), lValue.data() + lValue.size(), lPort);
      // from_chars must consume the whole string: "80x" stops early, "+80" fails to parse and "-1"
      // parses but fails the range, so all are refused.
      if (lCode != std::errc() || lEnd != lValue.data() + lValue.size() || lPort < 0 || lPort > 65535) {
        ptError = "--port must be 0 to 65535";
        return std::nullopt;
      }
      lOptions.clPort = lPort;
      lHasPort = true;
    } else if (lArg == "--sam") {
      lOptions.ctSamFile = pcArgs[++lAt];
    } else if (lArg == "--cert-dir") {
      lOptions.ctCertDir = pcArgs[++lAt];
    } else {
      ptError = "unknown argument " + lArg;
      return std::nullopt;
    }
  }
  // The port needs its own flag because 0 is a valid value; an empty --sam value counts as
  // missing.
  if (!lHasPort || lOptions.ctSamFile.empty()) {
    ptError = "--port and --sam are required";
    return std::nullopt;
  }
  return lOptions;
}
