// CRC-32 of IEEE 802.3 (CRC-32/ISO-HDLC): reflected, polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF.
//
// Crc32_ComputeBuf hands every buffer to one kernel, chosen on the first call
// of the run: the fastest this CPU runs, or the one a test build names in
// crcKernelWanted.
#include "checksum/crc32.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "checksum/arch.h"
#include "checksum/checksum.h"
#if KORVATEN_ARCH_X86
#include "checksum/x86/crc32-x86.h"
#elif KORVATEN_ARCH_ARM64
#include "checksum/arm/crc32-arm.h"
#endif

namespace {

constexpr std::array<std::uint32_t, 256> maketable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc32Poly : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

// The byte table, built by the compiler: read-only data, no start-up work.
constexpr std::array<std::uint32_t, 256> crcTable = maketable();
static_assert(crcTable[1] == 0x77073096u && crcTable[128] == 0xEDB88320u &&
              crcTable[255] == 0x2D02EF8Du);

namespace {

// Table k carries a byte that has k more bytes after it in the step:
// table k+1 is table k moved on by one more zero byte.
using SliceTables = std::array<std::array<std::uint32_t, 256>, 16>;
constexpr SliceTables makeslicetables() {
  SliceTables t{};
  t[0] = maketable();
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      std::uint32_t prev = t[k - 1][i];
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  }
  return t;
}
constexpr SliceTables sliceTables = makeslicetables();

}  // namespace

std::uint32_t crc32bytes(std::uint32_t c, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c = (c >> 8) ^ crcTable[(c ^ p[i]) & 0xFF];
  return c;
}

std::uint32_t crc32slice16(std::uint32_t c, const unsigned char* p, std::size_t n) {
  const SliceTables& t = sliceTables;
  for (; n >= 16; p += 16, n -= 16) {
    std::uint32_t a = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                           std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
        t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
        t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
  }
  return crc32bytes(c, p, n);
}

std::uint32_t crc32bitwise(std::uint32_t crc, const void* buf, std::size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  std::uint32_t c = ~crc;
  for (std::size_t i = 0; i < len; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc32Poly : c >> 1;
  }
  return ~c;
}

namespace {

struct KernelEntry {
  const char* name;
  Crc32Kernel run;
  bool (*usable)();
};

bool always() { return true; }

// Fastest first.
constexpr KernelEntry kKernels[] = {
#if KORVATEN_ARCH_X86
    {"vpclmul-avx512", crc32vpclmulavx512, x86hasvpclmulavx512},
    {"vpclmul-avx2", crc32vpclmulavx2, x86hasvpclmulavx2},
    {"pclmul", crc32pclmul, x86haspclmul},
#elif KORVATEN_ARCH_ARM64
    {"arm-pmull", crc32armpmull, armhaspmull},
    {"arm-crc", crc32armcrc, armhascrc32},
#endif
    {"portable", crc32slice16, always},
};
constexpr int kKernelCount = static_cast<int>(sizeof kKernels / sizeof kKernels[0]);

int kernelInUse = -1;

std::uint32_t resolve(std::uint32_t c, const unsigned char* p, std::size_t n);

// The kernel Crc32_ComputeBuf calls; the first call resolves it.
Crc32Kernel crcKernel = resolve;

std::uint32_t resolve(std::uint32_t c, const unsigned char* p, std::size_t n) {
  crcKernel = kKernels[crc32kernelinuse()].run;
  return crcKernel(c, p, n);
}

}  // namespace

int crc32kernelcount() { return kKernelCount; }

const char* crc32kernelname(int kernel) { return kKernels[kernel].name; }

bool crc32kernelusable(int kernel) { return kKernels[kernel].usable(); }

int crc32kernelfind(const char* name) {
  for (int i = 0; i < kKernelCount; ++i) {
    if (std::strcmp(kKernels[i].name, name) == 0) return i;
  }
  return -1;
}

std::uint32_t crc32kernelcompute(int kernel, std::uint32_t crc, const void* buf, std::size_t len) {
  return ~kKernels[kernel].run(~crc, static_cast<const unsigned char*>(buf), len);
}

int crc32kernelchoose(const char* wanted) {
  if (wanted != nullptr) {
    int named = crc32kernelfind(wanted);
    if (named >= 0 && crc32kernelusable(named)) return named;
  }
  int kernel = 0;
  while (!crc32kernelusable(kernel)) ++kernel;  // "portable", the last, always is
  return kernel;
}

const char* crcKernelWanted = nullptr;

int crc32kernelinuse() {
  if (kernelInUse < 0) kernelInUse = crc32kernelchoose(crcKernelWanted);
  return kernelInUse;
}

void crc32kernelresolve() { crcKernel = kKernels[crc32kernelinuse()].run; }

unsigned int Crc32_ComputeBuf(unsigned int crc, const void* buf, unsigned int len) {
  return ~crcKernel(~crc, static_cast<const unsigned char*>(buf), len);
}
