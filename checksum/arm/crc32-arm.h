// The AArch64 CRC-32 kernels and the CPU features they need.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum/arch.h"

// The ARMv8 CRC32 instructions (crc32b/h/w/x), which use this very
// polynomial, eight bytes an instruction.
std::uint32_t crc32armcrc(std::uint32_t c, const unsigned char* p, std::size_t n);
// PMULL folding on 128-bit vectors, eight blocks in flight.
std::uint32_t crc32armpmull(std::uint32_t c, const unsigned char* p, std::size_t n);

// Whether the CPU has the instructions. Known on Linux (the kernel's
// hardware capabilities) and where the compiler's target guarantees them;
// elsewhere false, and the portable kernel runs.
bool armhascrc32();
bool armhaspmull();
