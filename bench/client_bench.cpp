// The protocol client's own cost, through the in-process transport.
//
// BM_RoundTrip: a request and its answer (the peer answers at once), in the
// blocking wait mode and in the event-serving wait mode of the GUI thread.
// BM_EventsToGui: requests whose handlers ask for a second call on the GUI
// thread, delivered there.
#include "qorLoopbackTransport.h"
#include "qorProtocolCommands.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

struct TBench {
  TqorLoopbackServer server;
  TqorBaseProtocolClient client;
  TqorLoopbackTransport transport{client, server};
  TBench() {
    client.SetLoopMode({});
    client.Connect(5);
  }
  ~TBench() { client.Disconnect(); }
};

void BM_RoundTrip(benchmark::State& state) {
  TBench b;
  b.client.SetWaitMode(static_cast<TqorWaitMode>(state.range(0)));
  for (auto _ : state) {
    TqorCommandPtr lCommand = MakeCommand(ciScannerProfiles);
    lCommand->SetTimeout(15);
    lCommand->Add<TqorProtocolIntegerParam>(1);
    if (!b.client.Send(lCommand)) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Arg(iwmWaitFor)->Arg(iwmLoopNew)->UseRealTime();

void BM_EventsToGui(benchmark::State& state) {
  TBench b;
  std::atomic<int> lDelivered{0};
  b.client.OnCommand = [&](TqorBaseProtocolClient&, const TqorCommandPtr&, TqorEventState& s) {
    if (s == iesThreaded) {
      s = iesAquireSync;
    } else {
      ++lDelivered;
    }
  };
  constexpr int clBatch = 1000;
  for (auto _ : state) {
    lDelivered = 0;
    auto lServer = b.transport.ServerSide();
    for (int i = 0; i < clBatch; ++i) {
      TqorCommandPtr lCommand = MakeCommand(ciDocumentChunk);
      lCommand->SetTimeout(0);
      lServer->Send(lCommand);
    }
    while (lDelivered < clBatch) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  state.SetItemsProcessed(state.iterations() * clBatch);
}
BENCHMARK(BM_EventsToGui)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication lApp(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
