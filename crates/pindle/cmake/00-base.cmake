# Shared pieces of the index tool: error chain, CRC-32C, platform services.
velmora_library(pindle_base
  SOURCES src/error.cpp src/crc32c.cpp src/platform.cpp
  LIBS fmt::fmt Threads::Threads)

velmora_test(pindle_base_test
  SOURCES tests/base_test.cpp tests/git_fixture.cpp
  LIBS pindle_base)
