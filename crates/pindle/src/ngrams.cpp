#include "ngrams.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "crc32c.h"
#include "freq.h"

namespace pindle {
namespace {

// One entry of a routine's working list: where a pair starts and its weight.
struct Entry {
    std::size_t start;
    std::uint32_t weight;
};

// The boundary routine's working list: a stack whose entries live in a small
// inline buffer and move to the heap only for long runs of falling weights.
// Released when the call ends.
class EntryStack {
public:
    EntryStack() = default;
    EntryStack(const EntryStack&) = delete;
    EntryStack& operator=(const EntryStack&) = delete;

    bool empty() const { return size_ == 0; }
    Entry& back() { return data_[size_ - 1]; }
    void pop_back() { --size_; }
    void push_back(Entry e) {
        if (size_ == capacity_) grow();
        data_[size_++] = e;
    }

private:
    void grow() {
        const std::size_t capacity = capacity_ * 2;
        auto heap = std::make_unique<Entry[]>(capacity);
        std::memcpy(heap.get(), data_, size_ * sizeof(Entry));
        heap_ = std::move(heap);
        data_ = heap_.get();
        capacity_ = capacity;
    }

    static constexpr std::size_t kInline = 128;
    Entry inline_[kInline];
    std::unique_ptr<Entry[]> heap_;
    Entry* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
};

// Boundary routine: for each pair, meets the entries of the list newest first
// and emits [entry start, pair end) for each, up to and including the first
// entry at least as heavy as the pair; lighter entries are removed, together
// with the run of equal-weight entries behind each removed one. The list's
// weights strictly fall from front to back.
template <class Emit>
inline void boundary_routine(const std::uint8_t* text, std::size_t size, const FreqTable& table, Emit&& emit) {
    if (size < 3) return;
    EntryStack list;
    for (std::size_t p = 0; p + 1 < size; ++p) {
        const std::uint32_t w = pair_weight(table, text[p], text[p + 1]);
        while (!list.empty()) {
            const Entry back = list.back();
            emit(back.start, p + 2);
            if (w <= back.weight) break;
            list.pop_back();
        }
        // A run of equal-weight entries is only ever met through its newest
        // member and removed as a whole, so it is kept as that one entry.
        if (!list.empty() && list.back().weight == w) {
            list.back().start = p;
        } else {
            list.push_back({p, w});
        }
    }
}

// Distance from the front entry's start at which the covering routine emits
// and drops the front entry.
constexpr std::size_t kFrontLimit = 29;

// Covering routine: the list's weights never grow from front to back. For
// each pair: first the front limit (with two or more entries, a front entry
// kFrontLimit or more bytes back is emitted up to the next entry's pair and
// dropped); then lighter entries at the back are removed silently, except
// that when the back weighs as much as the front (all entries equal), the
// whole list is emitted as a chain and emptied; then the pair is appended.
// At the end the remaining entries are emitted as a chain, back to front.
template <class Emit>
void covering_routine(const std::uint8_t* text, std::size_t size, const FreqTable& table, Emit&& emit) {
    if (size < 3) return;
    std::vector<Entry> list;  // live entries are list[head, list.size())
    std::size_t head = 0;
    auto count = [&] { return list.size() - head; };
    for (std::size_t p = 0; p + 1 < size; ++p) {
        const std::uint32_t w = pair_weight(table, text[p], text[p + 1]);
        if (count() >= 2 && p - list[head].start >= kFrontLimit) {
            emit(list[head].start, list[head + 1].start + 2);
            ++head;
        }
        while (count() > 0 && list.back().weight < w) {
            if (list.back().weight == list[head].weight) {
                emit(list.back().start, p + 2);
                for (std::size_t b = list.size() - 1; b > head; --b) emit(list[b - 1].start, list[b].start + 2);
                list.clear();
                head = 0;
            } else {
                list.pop_back();
            }
        }
        if (count() == 0) {
            list.clear();
            head = 0;
        }
        list.push_back({p, w});
    }
    while (count() >= 2) {
        emit(list[list.size() - 2].start, list.back().start + 2);
        list.pop_back();
    }
}

#if defined(__x86_64__)
constexpr bool kFastPathAvailable = true;

// CRC-32C register state that k leading zero bytes turn into the preset
// 0xFFFFFFFF: a run of r < 8 bytes is hashed as one 8-byte word whose first
// 8 - r bytes are zero, starting from kZeroPrefixSeeds[8 - r].
constexpr std::array<std::uint32_t, 16> kZeroPrefixSeeds = [] {
    constexpr std::uint32_t poly = 0x82F63B78u;
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        table[i] = c;
    }
    // One zero byte maps c to (c >> 8) ^ table[c & 0xFF]; the top byte of the
    // result is the top byte of table[c & 0xFF], which names the entry.
    std::array<std::uint32_t, 256> by_top_byte{};
    for (std::uint32_t i = 0; i < 256; ++i) by_top_byte[table[i] >> 24] = i;
    std::array<std::uint32_t, 16> seeds{};
    std::uint32_t state = 0xFFFFFFFFu;
    for (std::size_t k = 0; k < 16; ++k) {
        seeds[k] = state;
        const std::uint32_t i = by_top_byte[state >> 24];
        state = ((state ^ table[i]) << 8) | i;
    }
    return seeds;
}();

inline std::uint64_t crc32_word(std::uint64_t crc, std::uint64_t word) {
    asm("crc32q %1, %0" : "+r"(crc) : "r"(word));
    return crc;
}

inline std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Masks keeping the last n bytes of an 8-byte word (n = 0 to 8), and the
// matching register presets, indexed by n.
constexpr std::array<std::uint64_t, 9> kLastBytesMask = [] {
    std::array<std::uint64_t, 9> masks{};
    for (std::size_t n = 1; n <= 8; ++n) masks[n] = ~std::uint64_t{0} << (8 * (8 - n));
    return masks;
}();
constexpr std::array<std::uint32_t, 9> kSeedForLength = [] {
    std::array<std::uint32_t, 9> seeds{};
    for (std::size_t n = 1; n <= 8; ++n) seeds[n] = kZeroPrefixSeeds[8 - n];
    return seeds;
}();

// For a run of n = 1 to 16 bytes read as the 16 bytes that end where it
// ends: the masks of the two 8-byte words and the preset, indexed by n.
struct TwoWordForm {
    std::uint64_t first_mask;
    std::uint64_t second_mask;
    std::uint32_t seed;
};
constexpr std::array<TwoWordForm, 17> kTwoWordForm = [] {
    std::array<TwoWordForm, 17> forms{};
    for (std::size_t n = 1; n <= 16; ++n) {
        forms[n].first_mask = n > 8 ? kLastBytesMask[n - 8] : 0;
        forms[n].second_mask = n > 8 ? ~std::uint64_t{0} : kLastBytesMask[n];
        forms[n].seed = kZeroPrefixSeeds[16 - n];
    }
    return forms;
}();

// CRC-32C of text[a, e) with the processor's CRC32 instruction, for any
// length and position.
[[gnu::noinline]] std::uint32_t hash_range_hw_general(const std::uint8_t* text, std::size_t a, std::size_t e) {
    std::size_t n = e - a;
    const std::size_t head = ((n - 1) & 7) + 1;
    std::uint64_t crc;
    if (a + head >= 8) {
        crc = crc32_word(kSeedForLength[head], load_word(text + a + head - 8) & kLastBytesMask[head]);
    } else {  // near the start of the text: byte by byte up to a whole word
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < head; ++i) asm("crc32b %1, %0" : "+r"(c) : "r"(text[a + i]));
        crc = c;
    }
    const std::uint8_t* p = text + a + head;
    for (n -= head; n != 0; n -= 8, p += 8) crc = crc32_word(crc, load_word(p));
    return ~static_cast<std::uint32_t>(crc);
}

// CRC-32C of text[a, e) with the processor's CRC32 instruction (written as
// inline assembly so that it inlines here without compiling the module for a
// newer instruction set; used only when the processor has it). An n-gram of
// at most 16 bytes, the usual case, is read as the end of the 16 bytes before
// `e`, with the bytes before `a` masked to zero and a preset that those zero
// bytes turn into the standard one: no length-dependent branch. `padded` is
// the text, or a copy of its start with 16 readable bytes in front of it; the
// caller makes sure that padded[e - 16, e) can be read.
inline std::uint32_t hash_range_hw(const std::uint8_t* padded, const std::uint8_t* text, std::size_t a, std::size_t e) {
    const std::size_t n = e - a;
    if (__builtin_expect(n <= 16, 1)) {
        const TwoWordForm& form = kTwoWordForm[n];
        const std::uint64_t crc = crc32_word(form.seed, load_word(padded + e - 16) & form.first_mask);
        return ~static_cast<std::uint32_t>(crc32_word(crc, load_word(padded + e - 8) & form.second_mask));
    }
    return hash_range_hw_general(text, a, e);
}

// The boundary routine for texts shorter than 4 GiB, writing hashes to `out`
// (room for 2 * (size - 1) of them) and returning the end of what it wrote.
// Emits exactly what boundary_routine emits, in the same order.
//
// The two newest entries of the working list live in registers (`top` and
// `second`) and only older ones in memory, above a sentinel that outweighs
// every pair and stands for "no entry". A run of equal weights is kept as its
// newest member (the only one ever met). Only a pair that outweighs both
// cached entries walks through memory.
std::uint32_t* extract_fast(const std::uint8_t* text, std::uint32_t size, const FreqTable& table, std::uint32_t* out) {
    // An entry packed in one word: start in the low half, weight in the high.
    using Slot = std::uint64_t;
    auto pack = [](std::uint32_t start, std::uint32_t weight) { return start | (Slot{weight} << 32); };
    auto start_of = [](Slot s) { return static_cast<std::uint32_t>(s); };
    auto weight_of = [](Slot s) { return static_cast<std::uint32_t>(s >> 32); };
    constexpr Slot kNone = Slot{UINT32_MAX} << 32;  // pairs weigh at most 0xFFFF0000
    constexpr std::size_t kInline = 256;
    Slot inline_slots[kInline];
    std::unique_ptr<Slot[]> heap;
    Slot* mem = inline_slots;  // mem[0] is the sentinel, older entries mem[1..m]
    if (static_cast<std::size_t>(size) + 1 > kInline) {
        heap = std::make_unique_for_overwrite<Slot[]>(static_cast<std::size_t>(size) + 1);
        mem = heap.get();
    }
    mem[0] = kNone;
    std::uint32_t m = 0;
    // The newest entry always starts at the previous pair, so only its weight
    // is kept.
    std::uint32_t top_weight = pair_weight(table, text[0], text[1]);
    Slot second = kNone;
    // One pair, with `padded` as described at hash_range_hw.
    auto step = [&](std::uint32_t p, const std::uint8_t* padded) {
        const std::uint32_t w = pair_weight(table, text[p], text[p + 1]);
        const std::uint32_t end = p + 2;
        // The newest entry is always met: the 3 bytes from the previous pair.
        *out++ = ~static_cast<std::uint32_t>(
            crc32_word(kZeroPrefixSeeds[5], load_word(padded + end - 8) & kLastBytesMask[3]));
        const std::uint32_t second_weight = weight_of(second);
        if (w > top_weight) {
            // The newest entry is removed (the pair takes its place); the
            // second is met next, if there is one.
            if (second_weight != UINT32_MAX) {
                *out++ = hash_range_hw(padded, text, start_of(second), end);
                if (w >= second_weight) {
                    if (w > second_weight) {
                        // The second is removed too: walk the older entries.
                        while (m != 0) {
                            const Slot entry = mem[m];
                            *out++ = hash_range_hw(padded, text, start_of(entry), end);
                            if (w <= weight_of(entry)) break;
                            --m;
                        }
                        if (m != 0 && weight_of(mem[m]) == w) --m;  // an equal entry is replaced by the pair
                    }
                    // Otherwise the second is replaced by the pair. Either way
                    // the newest entry left in memory becomes the second.
                    second = mem[m];
                    m -= m != 0;
                }
            }
        } else if (w != top_weight) {
            // A lighter pair is pushed: the newest entry becomes the second
            // and the old second goes to memory. (An equal pair replaces the
            // newest entry.)
            mem[m + 1] = second;
            m += second_weight != UINT32_MAX;
            second = pack(p - 1, top_weight);
        }
        top_weight = w;
    };
    // N-grams ending within the first 32 bytes are hashed from a copy of the
    // start of the text behind 16 zero bytes; the others from the text.
    std::uint8_t start_copy[48] = {};
    std::memcpy(start_copy + 16, text, std::min<std::uint32_t>(size, 32));
    const std::uint32_t pairs = size - 1;
    const std::uint32_t near = std::min<std::uint32_t>(31, pairs);  // pairs 1 to 30 end by byte 32
    std::uint32_t p = 1;
    for (; p < near; ++p) step(p, start_copy + 16);
    for (; p < pairs; ++p) step(p, text);
    return out;
}
#else
constexpr bool kFastPathAvailable = false;
std::uint32_t* extract_fast(const std::uint8_t*, std::uint32_t, const FreqTable&, std::uint32_t* out) { return out; }
#endif

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

void SparseFreqExtractor::extract_sparse_ngrams(std::string_view text, std::vector<std::uint32_t>& out) const {
    const std::size_t size = text.size();
    if (size < 3) return;
    const std::uint8_t* bytes = bytes_of(text);
    static const bool fast = kFastPathAvailable && crc32c_hardware_available();
    if (fast && size < UINT32_MAX) {
        // Each pair meets one entry more than it removes and each entry is
        // removed at most once, so at most 2 * (size - 1) hashes are emitted;
        // room is made for them (growing geometrically) and the list is then
        // cut to what was written.
        const std::size_t old_size = out.size();
        const std::size_t bound = 2 * (size - 1);
        if (out.capacity() - old_size < bound) out.reserve(std::max(2 * out.capacity(), old_size + bound));
        out.resize(old_size + bound);
        std::uint32_t* end = extract_fast(bytes, static_cast<std::uint32_t>(size), freq_table(), out.data() + old_size);
        out.resize(static_cast<std::size_t>(end - out.data()));
        return;
    }
    boundary_routine(bytes, size, freq_table(),
                     [&](std::size_t a, std::size_t e) { out.push_back(crc32c(bytes + a, e - a)); });
}

NgramSet SparseFreqExtractor::sparse_ngram_set(std::string_view text) const {
    NgramSet set;
    const std::uint8_t* bytes = bytes_of(text);
    boundary_routine(bytes, text.size(), freq_table(), [&](std::size_t a, std::size_t e) {
        set.insert_or_assign(crc32c(bytes + a, e - a), text.substr(a, e - a));
    });
    return set;
}

std::vector<std::uint32_t> SparseFreqExtractor::covering_ngrams(std::string_view text) const {
    std::vector<std::uint32_t> hashes;
    const std::uint8_t* bytes = bytes_of(text);
    covering_routine(bytes, text.size(), freq_table(),
                     [&](std::size_t a, std::size_t e) { hashes.push_back(crc32c(bytes + a, e - a)); });
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
}

CoveringNgramSet SparseFreqExtractor::covering_ngram_set(std::string_view text) const {
    CoveringNgramSet set;
    const std::uint8_t* bytes = bytes_of(text);
    covering_routine(bytes, text.size(), freq_table(), [&](std::size_t a, std::size_t e) {
        const std::uint32_t hash = crc32c(bytes + a, e - a);
        set.insert_or_assign({hash, hash}, text.substr(a, e - a));
    });
    return set;
}

std::unique_ptr<NgramExtractor> SparseFreqExtractor::clone_box() const {
    return std::make_unique<SparseFreqExtractor>(name_);
}

std::unique_ptr<NgramExtractor> make_sparse_freq_extractor() {
    return std::make_unique<SparseFreqExtractor>(kSparseFreqExtractorName);
}

}  // namespace pindle
