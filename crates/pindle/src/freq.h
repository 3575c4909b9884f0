// The byte-pair weight table behind sparse n-gram extraction. A built-in
// ranked list of 26,500 byte pairs (most frequent in source code first) gives
// each listed pair its rank as weight; unlisted pairs weigh more, in ascending
// pair-key order. Pairs with a byte of 0x80 or more outweigh every pair of the
// table. The table is built once, on first use, and shared by all threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pindle {

// Number of pairs in the built-in ranked pair list.
inline constexpr std::size_t kRankedPairCount = 26'500;

// 65,536 weights indexed by pair key (first byte + 256 * second byte).
using FreqTable = std::array<std::uint16_t, 65'536>;

// The built-in ranked pair list: two bytes per pair in text order, rank 0 first.
std::span<const std::uint8_t> ranked_pair_list();

// Builds the weight table from the ranked pair list.
FreqTable build_freq_table();

// The shared weight table, built on first use (thread-safe).
const FreqTable& freq_table();

// The pair key of the bytes (b0, b1) in text order.
constexpr std::uint32_t pair_key(std::uint8_t b0, std::uint8_t b1) {
    return static_cast<std::uint32_t>(b0) | (static_cast<std::uint32_t>(b1) << 8);
}

// Weight of the pair (b0, b1) given the table: pairs with a byte of 0x80 or
// more weigh their key shifted left by 16 bits, the others their table entry.
inline std::uint32_t pair_weight(const FreqTable& table, std::uint8_t b0, std::uint8_t b1) {
    const std::uint32_t key = pair_key(b0, b1);
    if (((b0 | b1) & 0x80) != 0) return key << 16;
    return table[key];
}

// Weight of the pair (b0, b1) using the shared table.
inline std::uint32_t pair_weight(std::uint8_t b0, std::uint8_t b1) { return pair_weight(freq_table(), b0, b1); }

}  // namespace pindle
