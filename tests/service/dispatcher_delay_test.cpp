// The dispatcher's answer delay: a login slowed down on purpose, so that a
// client's waiting can be watched.
#include "qorDelvanoRemoteClient.h"
#include "qorServiceError.h"
#include "qorServiceTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::unique_ptr<Delvano_RemotePortType> PortFor(const QString& ptEndpoint) {
  return GetDelvano_RemotePortType(false, ptEndpoint, TestClient(ptEndpoint));
}

}  // namespace

TEST(DispatcherDelay, TheConfigurationSetsIt) {
  TqorServerConfig lConfig;
  lConfig.ccDispatcher = TqorDispatcherSettings{};
  lConfig.ccDispatcher->clAnswerDelaySeconds = 2;
  const TqorDispatcherServer lServer(lConfig);
  EXPECT_EQ(lServer.AnswerDelay(), 2s);
}

TEST(DispatcherDelay, TheAnswerComesNoEarlierThanTheDelay) {
  TqorTestDispatcher lDispatcher;
  lDispatcher.Server().SetAnswerDelay(1s);
  const auto lService = PortFor(lDispatcher.EndpointText());
  const auto lStart = std::chrono::steady_clock::now();
  const std::optional<DispatchData> lData = lService->QueryDispatcher(QString::fromLatin1(ctAnnaMail));
  EXPECT_GE(std::chrono::steady_clock::now() - lStart, 1s);
  ASSERT_TRUE(lData.has_value());
  EXPECT_EQ(lData->Port, 2222);
}

// A held answer must not hold Stop: the server would wait for its worker.
TEST(DispatcherDelay, StopEndsAHeldAnswer) {
  TqorTestDispatcher lDispatcher;
  lDispatcher.Server().SetAnswerDelay(std::chrono::hours(1));
  const QString lEndpoint = lDispatcher.EndpointText();
  std::future<void> lCall = std::async(std::launch::async, [lEndpoint] {
    try {
      PortFor(lEndpoint)->QueryDispatcher(QString::fromLatin1(ctAnnaMail));
    } catch (const EqorServiceError&) {
      // Either outcome will do: answered at the stop, or cut off by it.
    }
  });
  // Until the request has arrived and is held (or the call failed before).
  while (lDispatcher.Requests().empty() && lCall.wait_for(0s) != std::future_status::ready) {
    std::this_thread::yield();
  }
  ASSERT_EQ(lDispatcher.Requests().size(), 1u);
  lDispatcher.Server().Stop();
  EXPECT_FALSE(lDispatcher.Server().Running());
  lCall.get();
}
