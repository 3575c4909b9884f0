// Helpers shared by the index data path tests: a minimal n-gram extractor, a
// build configuration over a spill directory, and byte-level fixtures. Scratch
// folders and file reading come from test_support.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file_io.h"
#include "ngrams.h"
#include "index_build_config.h"
#include "postings_merge.h"
#include "postings_batch.h"
#include "spill_segment.h"
#include "test_support.h"

namespace pindle::testing {

// An extractor with a fixed name; the data path only reads its name.
class NamedExtractor final : public NgramExtractor {
public:
    explicit NamedExtractor(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    void extract_sparse_ngrams(std::string_view, std::vector<std::uint32_t>&) const override {}
    NgramSet sparse_ngram_set(std::string_view) const override { return {}; }
    std::vector<std::uint32_t> covering_ngrams(std::string_view) const override { return {}; }
    CoveringNgramSet covering_ngram_set(std::string_view) const override { return {}; }
    std::unique_ptr<NgramExtractor> clone_box() const override { return std::make_unique<NamedExtractor>(name_); }

private:
    std::string_view name_;
};

inline const std::array<std::uint8_t, 20>& test_commit() {
    static const std::array<std::uint8_t, 20> commit = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                        11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    return commit;
}

// A configuration whose spill directory is `spill_dir` (created here).
inline std::unique_ptr<IndexBuildConfig> make_config(const std::string& spill_dir,
                                                     std::uint64_t limit = MIN_MEMORY_LIMIT_MB << 20) {
    std::filesystem::create_directories(spill_dir);
    return std::make_unique<IndexBuildConfig>(std::make_unique<NamedExtractor>("github-sparse-freq"), limit,
                                              TempDir(spill_dir));
}

// A merge over one spill segment that ends in the middle of its second list,
// so that it fails with "unexpected end of file" once a writer reaches it.
inline Result<PostingsMerge> merge_over_cut_segment(const std::string& spill_dir) {
    auto config = make_config(spill_dir);
    std::string segment = config->spill_dir.path() + "/segment_0.bin";
    const std::uint8_t bytes[] = {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 9, 0};
    EXPECT_TRUE(write_whole_file(segment, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
    config->spill_files.lock()->push_back(segment);
    return finalize_postings(std::move(*config));
}

// The bytes of u32 values, little-endian.
inline std::vector<std::uint8_t> u32s(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    int high = -1;
    for (char c : hex) {
        int v = nibble(c);
        if (v < 0) continue;  // spaces and line breaks
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

}  // namespace pindle::testing
