/*
 * Computes CRC-32C eight bytes at a time, either with SSE4.2 instructions or by table lookup. Both
 * routes start from all ones, finish a short tail and return the complement, so they agree and
 * empty input gives 0. The dispatcher picks one by a flag set during static initialization.
 */
#include "crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define PINDLE_CRC32C_X86 1
#endif

namespace pindle {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        // Entry t[s][i] is the effect of byte i once s zero bytes have followed it, built by
        // pushing one more zero byte through t[s - 1][i].
        for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
}

constexpr Tables kTables = make_tables();

#ifdef PINDLE_CRC32C_X86
// The attribute enables SSE4.2 for this function alone; calling it on a CPU without it is an
// illegal instruction.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(const std::uint8_t* p, std::size_t n) {
    std::uint64_t c = 0xFFFFFFFFu;
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    // At most 7 bytes remain: 7 takes one 4-byte step, then three single bytes.
    if (n >= 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        c32 = _mm_crc32_u32(c32, v);
        p += 4;
        n -= 4;
    }
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}
#endif

bool detect_hardware() {
#ifdef PINDLE_CRC32C_X86
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
#else
    return false;
#endif
}

// Until this is initialized it reads false, so an earlier static initializer gets the portable
// route.
const bool kHardware = detect_hardware();

}  // namespace

std::uint32_t crc32c_portable(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    while (n >= 8) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;  // little-endian byte order of the loads
        // The first byte has seven after it and so uses table 7, the last table 0.
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
    return ~c;
}

std::uint32_t crc32c_hardware(const std::uint8_t* data, std::size_t size) {
#ifdef PINDLE_CRC32C_X86
    return crc32c_sse42(data, size);
#else
    return crc32c_portable(data, size);
#endif
}

bool crc32c_hardware_available() { return kHardware; }

std::uint32_t crc32c(const std::uint8_t* data, std::size_t size) {
#ifdef PINDLE_CRC32C_X86
    if (kHardware) return crc32c_sse42(data, size);
#endif
    return crc32c_portable(data, size);
}

}  // namespace pindle
