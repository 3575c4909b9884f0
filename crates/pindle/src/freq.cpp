#include "freq.h"

namespace pindle {
namespace detail {
// The ranked pair list, compiled in from data/ranked_pairs.bin.
extern const std::uint8_t kRankedPairBytes[2 * kRankedPairCount];
}  // namespace detail

std::span<const std::uint8_t> ranked_pair_list() { return {detail::kRankedPairBytes, 2 * kRankedPairCount}; }

FreqTable build_freq_table() {
    FreqTable table;
    table.fill(0xFFFF);
    const auto pairs = ranked_pair_list();
    for (std::size_t rank = 0; rank < kRankedPairCount; ++rank) {
        table[pair_key(pairs[2 * rank], pairs[2 * rank + 1])] = static_cast<std::uint16_t>(rank);
    }
    // Unlisted pairs follow in ascending key order; the counter saturates.
    std::uint32_t next = kRankedPairCount;
    for (auto& weight : table) {
        if (weight != 0xFFFF) continue;
        weight = static_cast<std::uint16_t>(next);
        if (next < 0xFFFF) ++next;
    }
    return table;
}

const FreqTable& freq_table() {
    static const FreqTable table = build_freq_table();
    return table;
}

}  // namespace pindle
