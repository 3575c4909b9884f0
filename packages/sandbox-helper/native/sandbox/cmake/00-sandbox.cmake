# velmorasandbox: every module of src/ and src/network/ goes into one library,
# which the program and the tests link.
file(GLOB SANDBOX_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/network/*.cpp)
list(REMOVE_ITEM SANDBOX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)

if(NOT SANDBOX_SOURCES OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  return()
endif()

# The program is started once for every sandboxed command and once more as
# its proxy, so its start-up cost counts. Most of that cost is the dynamic
# loader's: the shared crypto, Unicode and C++ runtime libraries bring tens of
# thousands of relocations and hundreds of touched pages, of which the program
# uses a few functions. The program itself therefore links them from their
# static archives (only the objects it uses, resolved at link time); the C
# library stays shared. Tests link the shared forms. Formatting is used
# header-only, as there is no static archive of it and its shared form would
# pull in the shared C++ runtime beside the static one.
set(_sandbox_static_names crypto icui18n icuuc icudata nghttp2)
set(_sandbox_static_libs)
foreach(_name IN LISTS _sandbox_static_names)
  find_library(SANDBOX_STATIC_${_name} NAMES lib${_name}.a)
  if(SANDBOX_STATIC_${_name})
    list(APPEND _sandbox_static_libs ${SANDBOX_STATIC_${_name}})
  endif()
endforeach()
list(LENGTH _sandbox_static_libs _sandbox_static_count)
list(LENGTH _sandbox_static_names _sandbox_wanted_count)
if(_sandbox_static_count EQUAL _sandbox_wanted_count)
  set(SANDBOX_STATIC_DEPS ON)
  list(APPEND _sandbox_static_libs ${CMAKE_DL_LIBS})
else()
  set(SANDBOX_STATIC_DEPS OFF)
  message(STATUS "velmorasandbox: static archives missing, linking shared libraries")
endif()

set(_sandbox_shared_libs OpenSSL::Crypto ICU::uc ICU::i18n ICU::data PkgConfig::NGHTTP2)
# A target with SANDBOX_STATIC_LINK set links the archives; any other (the
# library's own compilation, the tests) the shared libraries with their usage
# requirements.
set(_sandbox_static_link "$<BOOL:$<TARGET_PROPERTY:SANDBOX_STATIC_LINK>>")
velmora_library(sandbox_lib
  SOURCES ${SANDBOX_SOURCES}
  LIBS fmt::fmt-header-only nlohmann_json::nlohmann_json Boost::headers Threads::Threads
       "$<${_sandbox_static_link}:${_sandbox_static_libs}>"
       "$<$<NOT:${_sandbox_static_link}>:${_sandbox_shared_libs}>")
target_compile_definitions(sandbox_lib PUBLIC BOOST_ASIO_NO_DEPRECATED)

add_executable(velmorasandbox src/main.cpp)
target_link_libraries(velmorasandbox PRIVATE sandbox_lib)
if(SANDBOX_STATIC_DEPS)
  set_target_properties(velmorasandbox PROPERTIES SANDBOX_STATIC_LINK ON)
  # The sanitizer runtimes load the shared C++ runtime themselves; a second,
  # static copy beside it is not wanted there.
  if(NOT VELMORA_SANITIZE)
    target_link_options(velmorasandbox PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endif()
# Unused sections dropped; the relative relocations packed (a few kilobytes
# to read instead of half a megabyte); every symbol bound at start-up and the
# relocated data read-only afterwards (with the libraries static, the few
# remaining C library symbols cost next to nothing to bind at once).
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" SANDBOX_LINKER_PACKS_RELOCS)
target_link_options(velmorasandbox PRIVATE -Wl,-O1 -Wl,--gc-sections -Wl,-z,relro -Wl,-z,now)
if(SANDBOX_LINKER_PACKS_RELOCS)
  target_link_options(velmorasandbox PRIVATE -Wl,-z,pack-relative-relocs)
endif()
velmora_warnings(velmorasandbox)
