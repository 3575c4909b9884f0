# Sparse n-gram extraction and its built-in byte-pair weight table.
#
# The ranked pair list (data/ranked_pairs.bin, made by tools/rank_pairs.py and
# committed) is compiled into the library as a byte array.
set(_pindle_pairs_file ${CMAKE_CURRENT_SOURCE_DIR}/data/ranked_pairs.bin)
set(_pindle_pairs_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/ranked_pairs_data.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pindle_pairs_file})
file(READ ${_pindle_pairs_file} _pindle_pairs_hex HEX)
string(LENGTH "${_pindle_pairs_hex}" _pindle_pairs_len)
if(NOT _pindle_pairs_len EQUAL 106000)
  message(FATAL_ERROR "${_pindle_pairs_file} must hold 53000 bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
  "\\1\n" _pindle_pairs_hex "${_pindle_pairs_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," PINDLE_PAIR_BYTES "${_pindle_pairs_hex}")
file(CONFIGURE OUTPUT ${_pindle_pairs_cpp} @ONLY CONTENT
"// Generated from data/ranked_pairs.bin by cmake/10-ngrams.cmake; do not edit.
#include <cstdint>

namespace pindle::detail {
extern const std::uint8_t kRankedPairBytes[53000];
const std::uint8_t kRankedPairBytes[53000] = {
@PINDLE_PAIR_BYTES@
};
}  // namespace pindle::detail
")

velmora_library(pindle_ngrams
  SOURCES src/ngrams.cpp src/freq.cpp ${_pindle_pairs_cpp}
  LIBS pindle_base)

velmora_test(pindle_freq_test
  SOURCES tests/freq_test.cpp
  LIBS pindle_ngrams)

velmora_test(pindle_ngrams_test
  SOURCES tests/ngrams_test.cpp
  LIBS pindle_ngrams)

velmora_bench(bench_ngrams
  SOURCES ${CMAKE_SOURCE_DIR}/bench/ngrams_bench.cpp
  LIBS pindle_ngrams)
if(TARGET bench_ngrams)
  target_compile_definitions(bench_ngrams PRIVATE VELMORA_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
endif()
