# The pindlectl program: command line, build command and result line.
velmora_library(pindlectl_core
  SOURCES
    src/bin/pindlectl/cli.cpp
    src/bin/pindlectl/result_line.cpp
    src/bin/pindlectl/stdio_guard.cpp
    src/bin/pindlectl/build_command.cpp
  LIBS pindle_builder pindle_filter pindle_git pindle_threads pindle_index_data pindle_ngrams pindle_base fmt::fmt)
target_include_directories(pindlectl_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/bin/pindlectl)

add_executable(pindlectl src/bin/pindlectl/main.cpp)
target_link_libraries(pindlectl PRIVATE pindlectl_core)
velmora_warnings(pindlectl)

velmora_test(pindlectl_cli_test
  SOURCES tests/pindlectl_cli_test.cpp tests/test_support.cpp
  LIBS pindlectl_core)
velmora_test(pindlectl_result_line_test
  SOURCES tests/pindlectl_result_line_test.cpp tests/test_support.cpp
  LIBS pindlectl_core)
velmora_test(pindlectl_build_test
  SOURCES tests/pindlectl_build_test.cpp tests/test_support.cpp
  LIBS pindlectl_core)
velmora_test(pindlectl_interrupted_build_test
  SOURCES tests/pindlectl_interrupted_build_test.cpp tests/test_support.cpp
  LIBS pindlectl_core)
