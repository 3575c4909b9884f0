# velmorasandbox: every module of src/ and src/network/ goes into one library,
# which the program and the tests link.
file(GLOB SANDBOX_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/network/*.cpp)
list(REMOVE_ITEM SANDBOX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)

if(NOT SANDBOX_SOURCES OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  return()
endif()

velmora_library(sandbox_lib
  SOURCES ${SANDBOX_SOURCES}
  LIBS fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto ICU::uc ICU::i18n ICU::data
       PkgConfig::NGHTTP2 Boost::headers Threads::Threads)
target_compile_definitions(sandbox_lib PUBLIC BOOST_ASIO_NO_DEPRECATED)

add_executable(velmorasandbox src/main.cpp)
target_link_libraries(velmorasandbox PRIVATE sandbox_lib)
velmora_warnings(velmorasandbox)
