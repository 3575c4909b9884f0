#include "ngrams.h"

namespace pindle {

void SparseFreqExtractor::extract_sparse_ngrams(std::string_view, std::vector<std::uint32_t>&) const {}
NgramSet SparseFreqExtractor::sparse_ngram_set(std::string_view) const { return {}; }
std::vector<std::uint32_t> SparseFreqExtractor::covering_ngrams(std::string_view) const { return {}; }
CoveringNgramSet SparseFreqExtractor::covering_ngram_set(std::string_view) const { return {}; }
std::unique_ptr<NgramExtractor> SparseFreqExtractor::clone_box() const {
    return std::make_unique<SparseFreqExtractor>(name_);
}

std::unique_ptr<NgramExtractor> make_sparse_freq_extractor() {
    return std::make_unique<SparseFreqExtractor>(kSparseFreqExtractorName);
}

}  // namespace pindle
