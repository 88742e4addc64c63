// Throughput of each CRC-32 kernel this CPU runs, on one buffer of random
// bytes read again and again: 1 KiB to 1 MiB stay in the caches, 64 MiB
// streams from memory. "GB/s" counts 10^9 bytes a second; Google Benchmark's
// own bytes_per_second column counts in 2^30.
//
//   build-bench/bench/crc_bench [--benchmark_filter=avx512]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "checksum/crc32.h"

namespace {

const std::vector<unsigned char>& randombuffer(std::size_t size) {
  static std::vector<unsigned char> buffer;
  if (buffer.size() < size) {
    std::mt19937 rng(5);
    buffer.resize(size);
    for (unsigned char& b : buffer) b = static_cast<unsigned char>(rng());
  }
  return buffer;
}

void crcbench(benchmark::State& state, int kernel) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const unsigned char* data = randombuffer(size).data();
  std::uint32_t crc = 0;
  for (auto _ : state) {
    crc = crc32kernelcompute(kernel, crc, data, size);
    benchmark::DoNotOptimize(crc);
  }
  const auto bytes = static_cast<std::int64_t>(state.iterations()) * state.range(0);
  state.SetBytesProcessed(bytes);
  state.counters["GB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e9, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  randombuffer(std::size_t{64} << 20);
  for (int kernel = 0; kernel < crc32kernelcount(); ++kernel) {
    if (!crc32kernelusable(kernel)) continue;
    std::string name = std::string("crc32/") + crc32kernelname(kernel);
    benchmark::RegisterBenchmark(name.c_str(), crcbench, kernel)
        ->Arg(1 << 10)
        ->Arg(64 << 10)
        ->Arg(1 << 20)
        ->Arg(64 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
