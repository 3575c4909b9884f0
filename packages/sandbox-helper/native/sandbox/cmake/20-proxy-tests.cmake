# Tests of the proxy's serving side: pure helpers, and the real proxy process
# driven by real clients on loopback (one executable per group, sharing the
# support library of clients, servers and the proxy process).
if(NOT TARGET sandbox_lib)
  return()
endif()

velmora_test(sandbox_proxy_util_test
  SOURCES tests/proxy_util_test.cpp
  LIBS sandbox_lib)

add_library(sandbox_proxy_test_support STATIC tests/proxy_test_support.cpp)
target_link_libraries(sandbox_proxy_test_support PUBLIC sandbox_lib sandbox_test_support GTest::gtest
                      nlohmann_json::nlohmann_json)
velmora_warnings(sandbox_proxy_test_support)

foreach(_group server connect forward socks http2 netns)
  velmora_test(sandbox_proxy_${_group}_test
    SOURCES tests/proxy_${_group}_test.cpp
    LIBS sandbox_proxy_test_support)
  add_dependencies(sandbox_proxy_${_group}_test velmorasandbox)
endforeach()
target_link_libraries(sandbox_proxy_http2_test PRIVATE PkgConfig::NGHTTP2)
