# Path filters: accept all, reject hidden paths, or match the built-in file types.
velmora_library(pindle_filter
  SOURCES src/filter.cpp
  LIBS pindle_base ignore_types)

velmora_test(pindle_filter_test
  SOURCES tests/filter_test.cpp
  LIBS pindle_filter Threads::Threads)

# Throughput of the file-type match over real file names.
velmora_bench(bench_match_path
  SOURCES ${CMAKE_SOURCE_DIR}/bench/match_path_bench.cpp
  LIBS pindle_filter)
