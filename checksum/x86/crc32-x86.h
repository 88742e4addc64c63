// The x86 CRC-32 kernels and the CPU features they need (x86 and x86-64).
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum/arch.h"

// PCLMULQDQ folding on 128-bit vectors (SSE4.1 and PCLMULQDQ).
std::uint32_t crc32pclmul(std::uint32_t c, const unsigned char* p, std::size_t n);
// VPCLMULQDQ folding on 256-bit vectors (AVX2 and VPCLMULQDQ).
std::uint32_t crc32vpclmulavx2(std::uint32_t c, const unsigned char* p, std::size_t n);
// VPCLMULQDQ folding on 512-bit vectors (AVX-512F/VL and VPCLMULQDQ).
std::uint32_t crc32vpclmulavx512(std::uint32_t c, const unsigned char* p, std::size_t n);

// Whether the CPU, and for the wide registers the operating system, supports
// each kernel's instructions.
bool x86haspclmul();
bool x86hasvpclmulavx2();
bool x86hasvpclmulavx512();
