# Tests of the sandbox program's foundation: text helpers, command line, JSON
# reading, network policy and rule matcher, decision log, and the program's
# modes.
if(NOT TARGET sandbox_lib)
  return()
endif()

# What the tests of the sandbox program share: temporary folders, whole
# files, a server on 127.0.0.1 and the built program's path.
add_library(sandbox_test_support STATIC tests/test_support.cpp)
target_link_libraries(sandbox_test_support PUBLIC Threads::Threads)
velmora_warnings(sandbox_test_support)

velmora_test(sandbox_text_test
  SOURCES tests/text_test.cpp
  LIBS sandbox_lib)

velmora_test(sandbox_json_reader_test
  SOURCES tests/json_reader_test.cpp
  LIBS sandbox_lib)

velmora_test(sandbox_policy_test
  SOURCES tests/policy_test.cpp
  LIBS sandbox_lib)

velmora_test(sandbox_matcher_test
  SOURCES tests/matcher_test.cpp
  LIBS sandbox_lib)

velmora_test(sandbox_logging_test
  SOURCES tests/logging_test.cpp
  LIBS sandbox_lib sandbox_test_support)

velmora_test(sandbox_cli_test
  SOURCES tests/cli_test.cpp
  LIBS sandbox_lib)

velmora_test(sandbox_program_test
  SOURCES tests/program_test.cpp
  LIBS sandbox_lib sandbox_test_support)
target_compile_definitions(sandbox_program_test PRIVATE
  VELMORASANDBOX_PATH="$<TARGET_FILE:velmorasandbox>")
add_dependencies(sandbox_program_test velmorasandbox)
