# How every target of the tree is compiled and linked. What costs the time in a clean build is
# the number of compile units (each parses the same heavy headers again) and the links of the
# large test binaries; scripts/build-profile shows where the time of the last build went.

# The compiler cache. A precompiled header is cacheable only with these sloppiness flags; the
# base directory and the ignored working directory let a fresh clone in another folder hit
# what an earlier clone left (CI builds a fresh clone).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(tessarin_ccache
      ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${tessarin_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${tessarin_ccache})
endif()

# Sanitizers: by default the Debug build (the one scripts/test runs) checks every test under
# AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer, which stops at the first
# fault; optimised builds run without. Set TESSARIN_SANITIZE to a -fsanitize= list, or to OFF.
set(TESSARIN_SANITIZE "default" CACHE STRING
    "Sanitizers (-fsanitize= list, OFF, or default: address,undefined in Debug)")
set(tessarin_sanitizers ${TESSARIN_SANITIZE})
if(tessarin_sanitizers STREQUAL "default")
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(tessarin_sanitizers address,undefined)
  else()
    set(tessarin_sanitizers OFF)
  endif()
endif()
if(tessarin_sanitizers)
  add_compile_options(-fsanitize=${tessarin_sanitizers} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${tessarin_sanitizers})
endif()

# lld links the large test binaries several times faster than GNU ld.
option(TESSARIN_LLD "Link with lld when it is installed" ON)
if(TESSARIN_LLD)
  find_program(TESSARIN_LLD_PROGRAM ld.lld)
  if(TESSARIN_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Unity builds: the sources of each target are compiled in batches, one unit per batch, so the
# shared headers are parsed and their templates instantiated once per batch instead of once
# per file. Files of a target share the batch's namespaces: helpers in anonymous namespaces
# need names unique within their target. A file that cannot share a batch is excluded with
# set_source_files_properties(FILE PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
option(TESSARIN_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(TESSARIN_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
set(CMAKE_UNITY_BUILD ${TESSARIN_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TESSARIN_UNITY_BATCH_SIZE})
if(TESSARIN_UNITY_BUILD)
  # GCC takes the sources a batch includes for headers and warns of every type of theirs that
  # uses one from an anonymous namespace; the warning still holds in builds without batches.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Precompiled headers: one for the libraries and fixtures, one (with GoogleTest) for the test
# binaries, each built once and reused by every target of its kind. They hold the standard
# library and the third-party headers most units include; every target of a kind must be
# compiled with the same flags and definitions as its header (a mismatch shows as an
# -Winvalid-pch warning and the unit parses the headers itself).
set(tessarin_pch_headers
    <algorithm> <array> <atomic> <chrono> <coroutine> <cstddef> <cstdint> <exception> <expected>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <stdexcept> <string>
    <string_view> <system_error> <thread> <type_traits> <utility> <variant> <vector>
    <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp> <fmt/core.h>
    <fmt/format.h> <nlohmann/json.hpp>)
set(tessarin_pch_source ${CMAKE_BINARY_DIR}/tessarin_pch.cpp)
file(WRITE ${tessarin_pch_source} "// The unit that builds the shared precompiled header.\n")

add_library(tessarin_pch STATIC ${tessarin_pch_source})
target_link_libraries(tessarin_pch PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json
                                           Threads::Threads)
target_precompile_headers(tessarin_pch PRIVATE ${tessarin_pch_headers})

if(TESSARIN_BUILD_TESTS)
  add_library(tessarin_test_pch STATIC ${tessarin_pch_source})
  target_link_libraries(tessarin_test_pch PRIVATE Boost::headers fmt::fmt
                                                  nlohmann_json::nlohmann_json Threads::Threads
                                                  GTest::gmock GTest::gtest)
  target_precompile_headers(tessarin_test_pch PRIVATE ${tessarin_pch_headers} <gtest/gtest.h>
                            <gmock/gmock.h>)
endif()

# tessarin_speed_up(TARGET LIBRARY|TEST): the shared precompiled header of the target's kind.
function(tessarin_speed_up target kind)
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM tessarin_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM tessarin_pch)
  endif()
endfunction()
