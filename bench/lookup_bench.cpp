// Micro-benchmarks of the hash list: scanning a DAT-style text for its
// windows of eight hex digits, building the index, and looking checksums up,
// at hash files of 1.7, 20 and 200 MB. The texts are generated in memory
// (seeded), shaped like a ROM set's XML DAT with crc, md5 and sha1 per entry.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "checksum/hashindex.h"

namespace {

const std::string& dattext(std::int64_t bytes) {
  static std::string texts[3];
  std::string& text = texts[bytes < 10'000'000 ? 0 : bytes < 100'000'000 ? 1 : 2];
  if (!text.empty()) return text;
  std::mt19937_64 rng(5);
  text.reserve(static_cast<std::size_t>(bytes) + 512);
  text = "<?xml version=\"1.0\"?>\n<datafile>\n";
  char entry[512];
  for (unsigned n = 0; text.size() < static_cast<std::size_t>(bytes); ++n) {
    std::uint64_t a = rng(), b = rng(), c = rng(), d = rng();
    int len = std::snprintf(
        entry, sizeof entry,
        "\t<game name=\"Title %07u (Europe)\">\n\t\t<description>Title %07u (Europe)"
        "</description>\n\t\t<rom name=\"Title %07u (Europe).nes\" size=\"%u\" crc=\"%08X\" "
        "md5=\"%016llX%016llX\" sha1=\"%016llX%016llX%08X\"/>\n\t</game>\n",
        n, n, n, 16u + (8192u << (a & 7)), static_cast<unsigned>(a >> 32),
        static_cast<unsigned long long>(b), static_cast<unsigned long long>(c),
        static_cast<unsigned long long>(d), static_cast<unsigned long long>(b ^ c),
        static_cast<unsigned>(d >> 32));
    text.append(entry, static_cast<std::size_t>(len));
  }
  text += "</datafile>\n";
  return text;
}

// Scanning, as the hash file arrives: in pieces of the 1 MiB read buffer.
void BM_Scan(benchmark::State& state) {
  const std::string& text = dattext(state.range(0));
  for (auto _ : state) {
    HashWindows windows;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size(); at += 1 << 20)
      hashwindowsadd(windows, p + at, std::min<std::size_t>(1 << 20, text.size() - at));
    benchmark::DoNotOptimize(windows.count);
    hashwindowsfree(windows);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Scanning and building: the whole load but for the file reads.
void BM_ScanAndBuild(benchmark::State& state) {
  const std::string& text = dattext(state.range(0));
  for (auto _ : state) {
    HashIndex index;
    if (!hashindexbuild(index, text.c_str())) state.SkipWithError("out of memory");
    benchmark::DoNotOptimize(index.slots);
    hashindexfree(index);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// One lookup of a random checksum (most are missing, as in a large index).
void BM_Lookup(benchmark::State& state) {
  const std::string& text = dattext(state.range(0));
  HashIndex index;
  if (!hashindexbuild(index, text.c_str())) state.SkipWithError("out of memory");
  std::mt19937 rng(7);
  std::int64_t found = 0;
  for (auto _ : state) found += hashindexfind(index, static_cast<std::uint32_t>(rng()));
  state.counters["found"] = static_cast<double>(found);
  hashindexfree(index);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'700'000)->Arg(20'000'000)->Arg(200'000'000)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Scan)->Apply(sizes);
BENCHMARK(BM_ScanAndBuild)->Apply(sizes);
BENCHMARK(BM_Lookup)->Arg(1'700'000)->Arg(20'000'000)->Arg(200'000'000);

BENCHMARK_MAIN();
