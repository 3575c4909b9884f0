// Tests of sparse n-gram extraction: edge cases, vectors worked out by hand
// from the fixed ranks of the pair list, and properties over random and real
// texts.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc32c.h"
#include "freq.h"
#include "ngrams.h"

namespace pindle {
namespace {

namespace fs = std::filesystem;

const SparseFreqExtractor& extractor() {
    static const SparseFreqExtractor e(kSparseFreqExtractorName);
    return e;
}

std::vector<std::uint32_t> extract(std::string_view text) {
    std::vector<std::uint32_t> out;
    extractor().extract_sparse_ngrams(text, out);
    return out;
}

std::vector<std::uint32_t> hashes_of(const std::vector<std::string>& grams) {
    std::vector<std::uint32_t> out;
    for (const auto& g : grams) out.push_back(crc32c(g));
    return out;
}

std::set<std::string> covering_texts(std::string_view text) {
    std::set<std::string> out;
    for (const auto& [key, gram] : extractor().covering_ngram_set(text)) {
        EXPECT_EQ(key.first, key.second);
        EXPECT_EQ(key.first, crc32c(gram));
        out.emplace(gram);
    }
    return out;
}

std::set<std::string> sparse_texts(std::string_view text) {
    std::set<std::string> out;
    for (const auto& [hash, gram] : extractor().sparse_ngram_set(text)) {
        EXPECT_EQ(hash, crc32c(gram));
        out.emplace(gram);
    }
    return out;
}

std::string bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) s.push_back(static_cast<char>(v));
    return s;
}

TEST(NgramExtractor, NameCloneAndFactory) {
    auto made = make_sparse_freq_extractor();
    EXPECT_EQ(made->name(), "github-sparse-freq");
    auto clone = made->clone_box();
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone.get(), made.get());
    EXPECT_EQ(clone->name(), "github-sparse-freq");
    EXPECT_NE(dynamic_cast<SparseFreqExtractor*>(clone.get()), nullptr);
    made.reset();  // the clone is owned separately
    std::vector<std::uint32_t> out;
    clone->extract_sparse_ngrams("int", out);
    EXPECT_EQ(out, hashes_of({"int"}));

    // The extractor keeps its own copy of the name.
    auto name = std::make_unique<std::string>("other-name");
    SparseFreqExtractor other(*name);
    name.reset();
    EXPECT_EQ(other.name(), "other-name");
    EXPECT_EQ(other.clone_box()->name(), "other-name");
}

TEST(NgramExtractor, ShortTextsYieldNothing) {
    for (std::string_view text : {std::string_view(""), std::string_view("a"), std::string_view("ab"),
                                  std::string_view("\xFF\xFE", 2), std::string_view("\0\0", 2)}) {
        EXPECT_TRUE(extract(text).empty()) << text.size();
        EXPECT_TRUE(extractor().sparse_ngram_set(text).empty());
        EXPECT_TRUE(extractor().covering_ngrams(text).empty());
        EXPECT_TRUE(extractor().covering_ngram_set(text).empty());
    }
}

TEST(NgramExtractor, ThreeByteTextYieldsItselfInBothRoutines) {
    // "int": increasing weights (the covering routine pops the single lighter
    // entry); "nte": decreasing (the covering routine's final step); "   ":
    // equal; and raw bytes including zero and high bytes.
    for (std::string text :
         {std::string("int"), std::string("nte"), std::string("   "), bytes({0, 0x80, 0xFF}), bytes({0xFF, 0x80, 0})}) {
        EXPECT_EQ(extract(text), hashes_of({text}));
        EXPECT_EQ(sparse_texts(text), std::set<std::string>{text});
        EXPECT_EQ(extractor().covering_ngrams(text), hashes_of({text}));
        EXPECT_EQ(covering_texts(text), std::set<std::string>{text});
    }
}

TEST(NgramExtractor, FourEqualBytesEmitTheSameNgramTwice) {
    const auto out = extract("aaaa");
    EXPECT_EQ(out, hashes_of({"aaa", "aaa"}));
    const auto set = extractor().sparse_ngram_set("aaaa");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set.begin()->second, "aaa");
    EXPECT_EQ(extractor().covering_ngrams("aaaa"), hashes_of({"aaa"}));
}

TEST(NgramExtractor, BoundaryRoutineHandWorkedVectors) {
    // Weights from the fixed ranks: "  " 0, "in" 2, "er" 3, tab tab 5, "re" 6,
    // ";" line feed 9, "te" 10, line feed tab 12, "st" 13, "nt" 14, "ti" 15,
    // "en" 16, "or" 17, "se" 18, "es" 19, tab space 283; pairs with a byte of
    // 0x80 or more weigh key << 16.
    struct Case {
        std::string text;
        std::vector<std::string> grams;  // in emission order
    };
    const std::vector<Case> cases = {
        // 2, 14, 10, 3: the rising pair removes the first entry, then falling.
        {"inter", {"int", "nte", "ter"}},
        // 13, 15, 2, 14: the last pair passes the light entry and stops at 15.
        {"stint", {"sti", "tin", "int", "tint"}},
        // all 0: an equal pair emits one n-gram and stops.
        {"     ", {"   ", "   ", "   "}},
        // heavy, 0, 0, heavier: the equal-weight run is met through its newest
        // member only, and the heavier pair then reaches the front.
        {bytes({0x80, ' ', ' ', ' ', 0x80}),
         {bytes({0x80, ' ', ' '}), "   ", bytes({' ', ' ', 0x80}), bytes({0x80, ' ', ' ', ' ', 0x80})}},
        // 2, 14, 10, 3, 6, 19, 13: "re" removes 3 and stops at 10; "es" then
        // removes 6, 10 and 14, emitting an n-gram for each.
        {"interest", {"int", "nte", "ter", "ere", "tere", "res", "teres", "nteres", "est"}},
        // 18, 16, 14, 15, 2: "ti" removes 14 and stops at 16.
        {"sentin", {"sen", "ent", "nti", "enti", "tin"}},
        // 17, 6, 19: the heaviest pair reaches back to the start.
        {"ores", {"ore", "res", "ores"}},
        // 9, 12, 5, 283 (tab then space): the last pair empties the list.
        {";\n\t\t ", {";\n\t", "\n\t\t", "\t\t ", "\n\t\t "}},
        // 0, 0, 0, then a pair with a high byte.
        {"    \x80", {"   ", "   ", "  \x80"}},
        // Keys 0xA090, 0x85A0, 0x9085, 0xA090, 0xF0A0: the same pair twice with
        // lighter ones removed between; the second meets the first (equal
        // weight: it stops there), and the heaviest pair then meets only the
        // newer of the two.
        {bytes({0x90, 0xA0, 0x85, 0x90, 0xA0, 0xF0}),
         {bytes({0x90, 0xA0, 0x85}), bytes({0xA0, 0x85, 0x90}), bytes({0x90, 0xA0, 0x85, 0x90}),
          bytes({0x85, 0x90, 0xA0}), bytes({0x90, 0xA0, 0x85, 0x90, 0xA0}), bytes({0x90, 0xA0, 0xF0})}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract(c.text), hashes_of(c.grams)) << c.text;
        const std::set<std::string> expected(c.grams.begin(), c.grams.end());
        EXPECT_EQ(sparse_texts(c.text), expected) << c.text;
    }
}

TEST(NgramExtractor, HighPairOutweighsAsciiPairsWhateverItsRank) {
    // " \xD0" is listed at rank 1351 but weighs (0xD020 << 16); "\xD0 " weighs
    // (0x20D0 << 16); two 0x7F bytes, the heaviest pair of bytes below 0x80,
    // weigh 42,426. Were the high pairs weighed by the table, the last pair
    // would pass the entry of "\xD0 " and reach the front.
    ASSERT_LT(freq_table()[pair_key(0xD0, ' ')], 42'426);
    ASSERT_LT(pair_weight(' ', 0x7F), 42'426u);
    const std::string text = bytes({' ', 0xD0, ' ', ' ', 0x7F, 0x7F});
    const auto sub = [&](std::size_t a, std::size_t e) { return text.substr(a, e - a); };
    EXPECT_EQ(extract(text), hashes_of({sub(0, 3), sub(1, 4), sub(2, 5), sub(1, 5), sub(3, 6), sub(1, 6)}));
}

TEST(NgramExtractor, OnlyTheViewedBytesCount) {
    // A line is a view into a file's contents: the bytes around it, whatever
    // they are, change nothing, wherever the line starts and however long it is.
    std::mt19937 rng(7);
    std::string line;
    for (int i = 0; i < 90; ++i) line.push_back("in ter\x80\xD0"[rng() % 8]);
    for (std::size_t length : {3u, 4u, 9u, 17u, 31u, 32u, 33u, 34u, 50u, 90u}) {
        const std::string text = line.substr(0, length);
        const auto expected = extract(text);
        const auto expected_set = sparse_texts(text);
        const auto expected_covering = extractor().covering_ngrams(text);
        for (unsigned char fill : {0x00, 0xFF, 0x61}) {
            for (std::size_t offset : {0u, 1u, 7u, 8u, 23u}) {
                std::string buffer(offset, static_cast<char>(fill));
                buffer += text;
                buffer.append(40, static_cast<char>(fill));
                const std::string_view view(buffer.data() + offset, length);
                EXPECT_EQ(extract(view), expected) << length << " " << offset;
                EXPECT_EQ(sparse_texts(view), expected_set) << length << " " << offset;
                EXPECT_EQ(extractor().covering_ngrams(view), expected_covering) << length << " " << offset;
            }
        }
    }
}

TEST(NgramExtractor, ExtractAppendsWithoutClearing) {
    std::vector<std::uint32_t> out = {7, 8};
    extractor().extract_sparse_ngrams("inter", out);
    std::vector<std::uint32_t> expected = {7, 8};
    for (auto h : hashes_of({"int", "nte", "ter"})) expected.push_back(h);
    EXPECT_EQ(out, expected);
}

TEST(NgramExtractor, LinesAreIndependent) {
    // The index worker extracts line by line into one list: no n-gram spans
    // the line end, and the result is the concatenation of the lines' own.
    std::vector<std::uint32_t> out;
    for (std::string_view line : {"stint", "inter"}) extractor().extract_sparse_ngrams(line, out);
    std::vector<std::uint32_t> expected = hashes_of({"sti", "tin", "int", "tint", "int", "nte", "ter"});
    EXPECT_EQ(out, expected);
    EXPECT_NE(extract("stint\ninter"), expected);
}

TEST(NgramExtractor, CoveringRoutineHandWorkedVectors) {
    struct Case {
        std::string text;
        std::set<std::string> grams;
    };
    const std::vector<Case> cases = {
        // 13, 15, 2, 14: the single entry is flushed by 15; 2 is dropped
        // silently by 14; the final step joins 15 and 14.
        {"stint", {"sti", "tint"}},
        // 2, 14, 10, 3: flush at 14, then falling weights joined at the end.
        {"inter", {"int", "nte", "ter"}},
        // equal weights stay in the list and are joined at the end.
        {"     ", {"   "}},
        // 2, 14, 10, 3, 6, 19, 13: 3 is dropped silently by 6, then 6 and 10
        // by 19, which flushes the single entry left (14) up to its own end;
        // 19 and 13 are joined at the end.
        {"interest", {"int", "nteres", "est"}},
        // 18, 16, 14, 15, 2: 14 is dropped silently; the end joins the rest.
        {"sentin", {"sen", "enti", "tin"}},
        // 17, 6, 19: 6 is dropped silently, 17 alone is flushed by 19.
        {"ores", {"ores"}},
        // 9, 12, 5, 283 (tab then space).
        {";\n\t\t ", {";\n\t", "\n\t\t "}},
        // A run of equal weights ("zz" 3111) flushed by a heavier pair: from
        // the newest to the pair's end, then each entry joined to the next.
        {"zzzz\x80", {"zzz", "zz\x80"}},
        // Keys 0xA090, 0x85A0, 0x9085, 0xA090, 0xF0A0: the lighter pairs are
        // dropped silently, leaving two equal entries three bytes apart, which
        // the heaviest pair flushes as a chain.
        {bytes({0x90, 0xA0, 0x85, 0x90, 0xA0, 0xF0}),
         {bytes({0x90, 0xA0, 0x85, 0x90, 0xA0}), bytes({0x90, 0xA0, 0xF0})}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(covering_texts(c.text), c.grams) << c.text;
        std::vector<std::uint32_t> sorted;
        for (const auto& g : c.grams) sorted.push_back(crc32c(g));
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(extractor().covering_ngrams(c.text), sorted) << c.text;
    }
}

// Falling weights: bytes 0xF0, 0xEF, ... (k + 1 of them; every pair has a high
// byte, and the keys fall), then 0xFF, whose pair outweighs all before it.
std::string falling_then_heavy(std::size_t k) {
    std::string s;
    for (std::size_t i = 0; i <= k; ++i) s.push_back(static_cast<char>(0xF0 - i));
    s.push_back(static_cast<char>(0xFF));
    return s;
}

TEST(NgramExtractor, CoveringFrontLimitIs29Bytes) {
    // With k falling pairs before the heavy one, the heavy pair empties the
    // list down to the front entry and emits from its start to the end.
    // 28 bytes after the front is not enough to drop it ...
    {
        const std::string text = falling_then_heavy(28);
        const auto grams = covering_texts(text);
        EXPECT_TRUE(grams.contains(text));
        EXPECT_EQ(grams.size(), 1u);
    }
    // ... 29 bytes is: the front entry is emitted with the next entry and
    // dropped, so the long n-gram starts one byte later.
    {
        const std::string text = falling_then_heavy(29);
        const auto grams = covering_texts(text);
        EXPECT_FALSE(grams.contains(text));
        EXPECT_TRUE(grams.contains(text.substr(0, 3)));
        EXPECT_TRUE(grams.contains(text.substr(1)));
        EXPECT_EQ(grams.size(), 2u);
    }
    {
        const std::string text = falling_then_heavy(40);
        std::set<std::string> expected;
        for (std::size_t i = 0; i + 28 < 40; ++i) expected.insert(text.substr(i, 3));  // dropped fronts
        expected.insert(text.substr(40 - 28));                                         // 30 bytes
        EXPECT_EQ(covering_texts(text), expected);
    }
}

TEST(NgramExtractor, CoveringStrictlyFallingTextRemovesOnlyByFrontLimit) {
    // Every pair lighter than the one before: entries leave only through the
    // front limit and the final step, which together emit every 3-byte window.
    for (std::size_t length : {3u, 10u, 30u, 31u, 32u, 60u}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(0xFF - i));
        std::set<std::string> expected;
        for (std::size_t i = 0; i + 3 <= length; ++i) expected.insert(text.substr(i, 3));
        EXPECT_EQ(covering_texts(text), expected) << length;
    }
}

// The boundary routine written out step by step, as a reference for the
// extractor's (faster) implementation.
std::vector<std::uint32_t> reference_boundary(std::string_view text) {
    std::vector<std::uint32_t> out;
    if (text.size() < 3) return out;
    const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
    std::vector<std::pair<std::size_t, std::uint32_t>> list;  // (start, weight)
    for (std::size_t p = 0; p + 1 < text.size(); ++p) {
        const std::uint32_t w = pair_weight(b[p], b[p + 1]);
        while (!list.empty()) {
            const auto [s, ws] = list.back();
            out.push_back(crc32c(text.substr(s, p + 2 - s)));
            if (w <= ws) break;
            list.pop_back();
            while (!list.empty() && list.back().second == ws) list.pop_back();
        }
        list.emplace_back(p, w);
    }
    return out;
}

// The covering routine written out step by step (front limit 29).
std::vector<std::string_view> reference_covering(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.size() < 3) return out;
    const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
    std::deque<std::pair<std::size_t, std::uint32_t>> list;
    auto emit = [&](std::size_t a, std::size_t e) { out.push_back(text.substr(a, e - a)); };
    for (std::size_t p = 0; p + 1 < text.size(); ++p) {
        const std::uint32_t w = pair_weight(b[p], b[p + 1]);
        if (list.size() >= 2 && p - list.front().first >= 29) {
            emit(list[0].first, list[1].first + 2);
            list.pop_front();
        }
        while (!list.empty() && list.back().second < w) {
            if (list.back().second == list.front().second) {
                emit(list.back().first, p + 2);
                for (std::size_t i = list.size() - 1; i > 0; --i) emit(list[i - 1].first, list[i].first + 2);
                list.clear();
            } else {
                list.pop_back();
            }
        }
        list.emplace_back(p, w);
    }
    while (list.size() >= 2) {
        emit(list[list.size() - 2].first, list.back().first + 2);
        list.pop_back();
    }
    return out;
}

// Lines of real source code: this repository's sources and a few system headers.
std::vector<std::string> real_lines() {
    std::vector<fs::path> files;
    if (const char* src = std::getenv("VELMORA_SOURCE_DIR")) {
        for (const char* dir : {"crates/pindle/src", "crates/pindle/tests", "crates/pindle/tools"}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fs::path(src) / dir, ec)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
        }
    }
    for (const char* header : {"/usr/include/stdio.h", "/usr/include/string.h", "/usr/include/c++/12/vector"}) {
        if (fs::exists(header)) files.push_back(header);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    return lines;
}

void check_properties(std::string_view text) {
    std::vector<std::uint32_t> out;
    extractor().extract_sparse_ngrams(text, out);
    ASSERT_EQ(out, reference_boundary(text));
    const NgramSet set = extractor().sparse_ngram_set(text);
    const std::set<std::uint32_t> from_extract(out.begin(), out.end());
    std::set<std::uint32_t> from_set;
    for (const auto& [hash, gram] : set) {
        from_set.insert(hash);
        ASSERT_GE(gram.size(), 3u);
        ASSERT_GE(gram.data(), text.data());
        ASSERT_LE(gram.data() + gram.size(), text.data() + text.size());
        ASSERT_EQ(hash, crc32c(gram));
    }
    ASSERT_EQ(from_extract, from_set);
    // Each pair meets one entry more than it removes; each entry is removed once.
    ASSERT_LE(out.size(), text.size() < 2 ? 0 : 2 * (text.size() - 1));
    if (text.size() >= 3) {
        ASSERT_GE(out.size(), text.size() - 2);
    }

    const CoveringNgramSet covering = extractor().covering_ngram_set(text);
    std::vector<std::uint32_t> covering_keys;
    for (const auto& [key, gram] : covering) {
        ASSERT_EQ(key.first, key.second);
        ASSERT_GE(gram.size(), 3u);
        ASSERT_GE(gram.data(), text.data());
        ASSERT_LE(gram.data() + gram.size(), text.data() + text.size());
        ASSERT_EQ(key.first, crc32c(gram));
        covering_keys.push_back(key.first);
    }
    std::sort(covering_keys.begin(), covering_keys.end());
    ASSERT_EQ(extractor().covering_ngrams(text), covering_keys);
    CoveringNgramSet expected_covering;
    for (std::string_view gram : reference_covering(text)) {
        expected_covering.insert_or_assign({crc32c(gram), crc32c(gram)}, gram);
    }
    ASSERT_EQ(covering, expected_covering);
    if (text.size() >= 3) {
        ASSERT_FALSE(covering_keys.empty());
    }
}

TEST(NgramExtractor, PropertiesOverRandomTexts) {
    std::mt19937 rng(20261217);
    // Full byte range, a small alphabet (many equal weights), and ASCII text.
    const std::vector<std::string> alphabets = {"", "ab ", " \t\nabcdefghijklmnopqrstuvwxyz(){};,.=_0123456789"};
    for (int round = 0; round < 3000; ++round) {
        const std::string& alphabet = alphabets[round % alphabets.size()];
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, round % 10 == 0 ? 2000 : 80)(rng);
        std::string text(length, '\0');
        for (auto& c : text) {
            c = alphabet.empty() ? static_cast<char>(rng())
                                 : alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        }
        ASSERT_NO_FATAL_FAILURE(check_properties(text)) << "round " << round;
    }
}

TEST(NgramExtractor, PropertiesOverRealSource) {
    const auto lines = real_lines();
    ASSERT_GT(lines.size(), 100u);
    for (const auto& line : lines) ASSERT_NO_FATAL_FAILURE(check_properties(line)) << line;
    // A long run of falling and rising weights beyond the inline working list.
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    ASSERT_NO_FATAL_FAILURE(check_properties(all));
    std::string falling;
    for (int i = 0; i < 5000; ++i) falling.push_back(static_cast<char>(0xFF - i % 120));
    ASSERT_NO_FATAL_FAILURE(check_properties(falling));
}

}  // namespace
}  // namespace pindle
