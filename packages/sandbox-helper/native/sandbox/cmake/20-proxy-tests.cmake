# Tests of the proxy's serving side: pure helpers, and the real proxy process
# driven by real clients on loopback.
if(NOT TARGET sandbox_lib)
  return()
endif()

velmora_test(sandbox_proxy_util_test
  SOURCES tests/proxy_util_test.cpp
  LIBS sandbox_lib)

velmora_test(sandbox_proxy_integration_test
  SOURCES tests/proxy_integration_test.cpp
  LIBS sandbox_lib)
add_dependencies(sandbox_proxy_integration_test velmorasandbox)
