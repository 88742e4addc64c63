// Internals of the CRC-32, shared by its kernels and the tests.
//
// A kernel carries the raw CRC register (the finished CRC inverted) over a
// buffer. crc32.cpp holds the portable kernels and picks, once per run, the
// fastest one this CPU runs; checksum/x86 and checksum/arm hold the kernels
// built on instructions that only some processors have.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The polynomial 0x04C11DB7 in reflected bit order.
constexpr std::uint32_t kCrc32Poly = 0xEDB88320u;

extern const std::array<std::uint32_t, 256> crcTable;

// Carries the raw (not inverted) CRC register c over n bytes, a byte at a time.
std::uint32_t crc32bytes(std::uint32_t c, const unsigned char* p, std::size_t n);

// The CRC-32 by its definition, a bit at a time; the reference for tests.
// Chains like Crc32_ComputeBuf: crc is the finished CRC so far, 0 to start.
std::uint32_t crc32bitwise(std::uint32_t crc, const void* buf, std::size_t len);

// A kernel: carries the raw CRC register c over p[0..n).
using Crc32Kernel = std::uint32_t (*)(std::uint32_t c, const unsigned char* p, std::size_t n);

// Slicing-by-16: sixteen bytes a step through sixteen tables, on any CPU.
std::uint32_t crc32slice16(std::uint32_t c, const unsigned char* p, std::size_t n);

// ---- Choosing a kernel ----
// The run takes the fastest kernel this CPU runs. Test builds of the program
// (korvaten-hooks, see tests/support/hookmain.cpp) may name another in
// crcKernelWanted before the run ("portable", "pclmul", "vpclmul-avx2",
// "vpclmul-avx512", "arm-crc", "arm-pmull"); a name this build or this CPU
// lacks is ignored. The shipped program never sets it. Tests and benchmarks
// reach each kernel through the functions below.
extern const char* crcKernelWanted;

// The kernels of this build, fastest first; the last is "portable".
int crc32kernelcount();
const char* crc32kernelname(int kernel);
// Whether this CPU (and its operating system) can run the kernel.
bool crc32kernelusable(int kernel);
// The kernel of that name in this build, or -1.
int crc32kernelfind(const char* name);
// Runs the kernel directly, chaining like Crc32_ComputeBuf. The kernel must be
// usable.
std::uint32_t crc32kernelcompute(int kernel, std::uint32_t crc, const void* buf, std::size_t len);
// The kernel the dispatcher takes when crcKernelWanted holds wanted (null:
// none named).
int crc32kernelchoose(const char* wanted);
// The kernel this run uses; chooses it on the first call.
int crc32kernelinuse();
// Chooses the kernel now, before threads share Crc32_ComputeBuf.
void crc32kernelresolve();
