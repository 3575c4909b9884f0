# Git repository reader, thread pool and channel, and the index build driver.
velmora_library(pindle_git
  SOURCES src/git.cpp src/gitmodules.cpp
  LIBS pindle_base PkgConfig::LIBGIT2)

velmora_library(pindle_threads
  SOURCES src/thread_pool.cpp
  LIBS pindle_base Threads::Threads)

velmora_test(pindle_git_test
  SOURCES tests/git_test.cpp tests/gitmodules_test.cpp tests/test_support.cpp
  LIBS pindle_git)

velmora_test(pindle_threads_test
  SOURCES tests/threads_test.cpp
  LIBS pindle_threads)

velmora_library(pindle_builder
  SOURCES src/index_builder.cpp
  LIBS pindle_git pindle_threads pindle_index_data pindle_ngrams pindle_base)

velmora_test(pindle_builder_test
  SOURCES tests/index_builder_test.cpp tests/test_support.cpp
  LIBS pindle_builder)
