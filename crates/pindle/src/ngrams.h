// Sparse n-gram extraction: cuts a run of bytes (one line of a file) into
// sparse n-grams whose ends are chosen by the weights of the byte pairs inside
// the text (see freq.h), and hashes each n-gram with CRC-32C to the 32-bit key
// of the index. The extractor is stateless apart from its name and is shared
// by all worker threads without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pindle {

// The name of the built-in extractor that the index build uses.
inline constexpr std::string_view kSparseFreqExtractorName = "github-sparse-freq";

// Hash of the (hash, hash) key of a covering n-gram set.
struct NgramKeyPairHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& key) const noexcept {
        return (static_cast<std::size_t>(key.first) << 32) ^ key.second;
    }
};

// N-gram hash -> the n-gram's bytes (a view into the text that was cut).
using NgramSet = std::unordered_map<std::uint32_t, std::string_view>;
// (n-gram hash, n-gram hash) -> the n-gram's bytes (a view into the text).
using CoveringNgramSet =
    std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::string_view, NgramKeyPairHash>;

// The n-gram extractor interface; held through an owning pointer. Texts are
// arbitrary bytes (no encoding assumed); no operation fails.
class NgramExtractor {
public:
    virtual ~NgramExtractor() = default;

    // The extractor's name, recorded in the index.
    virtual std::string_view name() const = 0;

    // Appends the hash of every n-gram that the boundary routine emits for
    // `text` to `out`, in emission order and with repeats. Never clears `out`,
    // so a caller can collect many lines into one reused buffer.
    virtual void extract_sparse_ngrams(std::string_view text, std::vector<std::uint32_t>& out) const = 0;

    // The n-grams of the boundary routine as hash -> bytes; for equal hashes
    // the later n-gram wins.
    virtual NgramSet sparse_ngram_set(std::string_view text) const = 0;

    // The hashes of the covering routine, sorted ascending without duplicates
    // (empty for a text shorter than 3 bytes).
    virtual std::vector<std::uint32_t> covering_ngrams(std::string_view text) const = 0;

    // The n-grams of the covering routine keyed by (hash, hash); a later
    // n-gram with the same key replaces the value.
    virtual CoveringNgramSet covering_ngram_set(std::string_view text) const = 0;

    // A new, separately owned extractor of the same kind and name.
    virtual std::unique_ptr<NgramExtractor> clone_box() const = 0;

protected:
    NgramExtractor() = default;
    NgramExtractor(const NgramExtractor&) = default;
    NgramExtractor& operator=(const NgramExtractor&) = default;
};

// The extractor driven by the built-in byte-pair frequency table.
class SparseFreqExtractor final : public NgramExtractor {
public:
    explicit SparseFreqExtractor(std::string_view name) : name_(name) {}

    std::string_view name() const override { return name_; }
    void extract_sparse_ngrams(std::string_view text, std::vector<std::uint32_t>& out) const override;
    NgramSet sparse_ngram_set(std::string_view text) const override;
    std::vector<std::uint32_t> covering_ngrams(std::string_view text) const override;
    CoveringNgramSet covering_ngram_set(std::string_view text) const override;
    std::unique_ptr<NgramExtractor> clone_box() const override;

private:
    std::string name_;
};

// Creates the extractor the index build uses ("github-sparse-freq").
std::unique_ptr<NgramExtractor> make_sparse_freq_extractor();

}  // namespace pindle
