#include "freq.h"

namespace pindle {

std::span<const std::uint8_t> ranked_pair_list() { return {}; }

FreqTable build_freq_table() {
    FreqTable table;
    table.fill(0xFFFF);
    return table;
}

const FreqTable& freq_table() {
    static const FreqTable table = build_freq_table();
    return table;
}

}  // namespace pindle
