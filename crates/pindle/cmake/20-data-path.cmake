# Index data path: build configuration, postings with spill segments and their
# merge, the index file writers and the index directory staging.
velmora_library(pindle_index_data
  SOURCES src/temp_dir.cpp src/list_memory.cpp src/postings_map.cpp src/index_build_config.cpp src/postings_batch.cpp
          src/spill_segment.cpp
          src/postings_merge.cpp src/serialization.cpp src/disk_index.cpp
  LIBS pindle_base pindle_ngrams pindle_threads nlohmann_json::nlohmann_json fmt::fmt)

velmora_test(pindle_index_data_test
  SOURCES tests/file_io_test.cpp tests/temp_dir_test.cpp tests/postings_map_test.cpp tests/spill_segment_test.cpp
          tests/postings_merge_test.cpp tests/serialization_test.cpp
          tests/disk_index_test.cpp tests/test_support.cpp
  LIBS pindle_index_data)

# Linked with fsync and rename wrapped, to watch and fail them.
velmora_test(pindle_publish_sync_test
  SOURCES tests/publish_sync_test.cpp tests/test_support.cpp
  LIBS pindle_index_data)
target_link_options(pindle_publish_sync_test PRIVATE -Wl,--wrap=fsync,--wrap=rename)

velmora_bench(bench_postings
  SOURCES ${CMAKE_SOURCE_DIR}/bench/postings_bench.cpp
  LIBS pindle_index_data)
