# Shared pieces of the index tool: error chain, CRC-32C, platform services,
# text helpers and plain file reading and writing.
velmora_library(pindle_base
  SOURCES src/error.cpp src/crc32c.cpp src/platform.cpp src/text.cpp src/file_io.cpp
  LIBS ignore_types fmt::fmt Threads::Threads)

velmora_test(pindle_base_test
  SOURCES tests/base_test.cpp tests/text_test.cpp tests/test_support.cpp
  LIBS pindle_base)
