// Cost of cutting commands out of the byte stream.
//
// BM_ReadSmallCommands: per-command cost must not grow with the number of
// commands waiting in one buffer (1,000 vs 100,000).
// BM_CutChunkCommands vs BM_MemcpyChunks: cutting 102400-byte document chunks
// (feeding the reader and taking the commands out) against one plain memcpy of
// the same bytes.
#include "qorProtocolCommandHandler.h"
#include "qorProtocolCommands.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// Serialises plCount document-chunk commands back to back into one string. Message IDs cycle
// through 1 to 4096, so i = 4096 gets ID 1 again. Write() must run before Data() and Size() are
// read.
std::string StreamOf(int plCount, const QByteArray& pcPayload, bool pbWithInteger) {
  std::string lStream;
  for (int i = 0; i < plCount; ++i) {
    TqorProtocolCommand lCommand(ciDocumentChunk);
    lCommand.SetMessageID(i % 4096 + 1);
    if (pbWithInteger) lCommand.Add<TqorProtocolIntegerParam>(i);
    if (!pcPayload.isEmpty()) lCommand.Add<TqorProtocolStreamParam>(pcPayload);
    lCommand.Write();
    lStream.append(reinterpret_cast<const char*>(lCommand.Data()), static_cast<std::size_t>(lCommand.Size()));
  }
  return lStream;
}

// A fresh reader in each iteration starts with an empty buffer. The whole stream is added at once,
// so every command is waiting in one buffer before the first read.
void BM_ReadSmallCommands(benchmark::State& state) {
  const int lCount = static_cast<int>(state.range(0));
  const std::string lStream = StreamOf(lCount, QByteArray(), true);
  for (auto _ : state) {
    TqorBaseProtocolCommandHandler lReader;
    lReader.AddData(lStream.data(), static_cast<int>(lStream.size()));
    int lRead = 0;
    while (auto lCommand = lReader.ReadCommand()) {
      benchmark::DoNotOptimize(lCommand.get());
      ++lRead;
    }
    // Reading stops when ReadCommand returns nothing; any count short of lCount marks the
    // benchmark as failed.
    if (lRead != lCount) state.SkipWithError("lost commands");
  }
  // Items are counted per command, so per-command rates compare directly between 1,000 and
  // 100,000.
  state.SetItemsProcessed(state.iterations() * lCount);
}
BENCHMARK(BM_ReadSmallCommands)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Uses the protocol's own chunk size. 64 chunks put 64 × clChunk payload bytes, plus each
// command's framing, into one stream.
constexpr int clChunk = clDocumentChunkSize;
constexpr int clChunks = 64;

void BM_CutChunkCommands(benchmark::State& state) {
  const std::string lStream = StreamOf(clChunks, QByteArray(clChunk, 'd'), false);
  for (auto _ : state) {
    TqorBaseProtocolCommandHandler lReader;
    lReader.AddData(lStream.data(), static_cast<int>(lStream.size()));
    while (auto lCommand = lReader.ReadCommand()) benchmark::DoNotOptimize(lCommand->Data());
  }
  // Bytes are counted over the whole stream, framing included, exactly as in BM_MemcpyChunks, so
  // the two throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lStream.size()));
}
BENCHMARK(BM_CutChunkCommands)->Unit(benchmark::kMicrosecond);

// Baseline: one plain copy of the same stream BM_CutChunkCommands parses.
void BM_MemcpyChunks(benchmark::State& state) {
  const std::string lStream = StreamOf(clChunks, QByteArray(clChunk, 'd'), false);
  for (auto _ : state) {
    std::string lCopy(lStream.size(), '\0');
    std::memcpy(lCopy.data(), lStream.data(), lStream.size());
    benchmark::DoNotOptimize(lCopy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lStream.size()));
}
BENCHMARK(BM_MemcpyChunks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
