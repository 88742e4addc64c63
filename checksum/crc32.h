// Internals of the CRC-32, shared by its kernels and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The polynomial 0x04C11DB7 in reflected bit order.
constexpr std::uint32_t kCrc32Poly = 0xEDB88320u;

extern const std::array<std::uint32_t, 256> crcTable;

// Carries the raw (not inverted) CRC register c over n bytes, a byte at a time.
std::uint32_t crc32_bytes(std::uint32_t c, const unsigned char* p, std::size_t n);

// The CRC-32 by its definition, a bit at a time; the reference for tests.
// Chains like Crc32_ComputeBuf: crc is the finished CRC so far, 0 to start.
std::uint32_t crc32_bitwise(std::uint32_t crc, const void* buf, std::size_t len);
