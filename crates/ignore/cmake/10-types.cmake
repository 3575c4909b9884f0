# File types and their glob-set matcher.
velmora_library(ignore_types
  SOURCES src/types.cpp src/glob_set.cpp src/ignore_error.cpp src/path_components.cpp src/utf8.cpp
  LIBS fmt::fmt ICU::uc Threads::Threads)

velmora_test(ignore_types_test
  SOURCES tests/glob_set_test.cpp tests/types_test.cpp tests/error_test.cpp tests/default_types_test.cpp
          tests/path_components_test.cpp tests/utf8_test.cpp
  LIBS ignore_types)
