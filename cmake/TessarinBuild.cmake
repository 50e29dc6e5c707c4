# How every target of the tree is compiled and linked. What costs the time in a clean build is
# the number of compile units (each parses the same heavy headers again) and the links of the
# large test binaries; scripts/build-profile shows where the time of the last build went.

# The compiler cache. A precompiled header is cacheable only with these sloppiness flags; the
# base directory and the ignored working directory let a fresh clone in another folder hit
# what an earlier clone left (CI builds a fresh clone).
find_program(CCACHE_PROGRAM ccache)
# A precompiled header is rebuilt from scratch (see the launcher), so that an incremental build
# caches it under the key a fresh clone computes, and clang, which takes a header's .pch beside
# it for the header, never reads the old one while writing the new.
set(tessarin_pch_launcher ${PROJECT_SOURCE_DIR}/cmake/fresh-pch-launcher)
if(CCACHE_PROGRAM)
  set(tessarin_ccache_env
      ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true)
  set(CMAKE_C_COMPILER_LAUNCHER ${tessarin_ccache_env} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${tessarin_ccache_env} ${CCACHE_PROGRAM})
  set(tessarin_pch_launcher ${tessarin_ccache_env} ${tessarin_pch_launcher} ${CCACHE_PROGRAM})
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # CMake hands clang its precompiled header by absolute paths inside -Xclang options, which the
  # compiler cache cannot make relative, so no other clone could hit what this one compiled.
  # Named as GCC names it instead (-include HEADER, and clang takes HEADER.pch beside it), the
  # path is relative to the clone. A header restored from the cache names the files of the clone
  # that compiled it, which may be gone: it carries their text (for the diagnostics that quote
  # them) and no file times, and the units do not check those files again (Ninja rebuilds the
  # header whenever a file it includes changes).
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -fno-validate-pch -include <PCH_HEADER>)
  # GCC 12's std::stable_sort calls its own deprecated std::get_temporary_buffer, which clang
  # reports at every use; GCC, which builds the optimised tree, still reports ours.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-deprecated-declarations>)
  set(CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH
      -Xclang -fno-pch-timestamp -Xclang -fmodules-embed-all-files -include <PCH_HEADER>
      -x c++-header)
endif()

# Sanitizers. By default the Debug build (the one scripts/test runs) checks the suites where a
# memory fault is most likely under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, which stops at the first fault: the runtime (rt) and its tests,
# the session library and its tests, and the fuzz harness with the code it feeds. They build
# from sanitized copies of those sources, linked against the other libraries built without
# instrumentation (both sanitizers allow mixing), which costs far less than instrumenting the
# whole tree: instrumented coroutines compile several times slower. The plain copies of the
# runtime, the parser and the inbound engine serve the binaries without the sanitizers: linking
# the sanitizers' runtime into every binary instead would save their compile (about 80 CPU-s)
# but cost more in the tests, as its allocator alone makes them two to four times slower.
# Optimised builds run without. TESSARIN_SANITIZE set to a -fsanitize= list instruments the
# whole tree instead, OFF none.
set(TESSARIN_SANITIZE "default" CACHE STRING
    "Sanitizers: default (the checked suites under address,undefined in Debug), OFF, or a \
-fsanitize= list for the whole tree")
set(tessarin_sanitize_all OFF)
set(tessarin_sanitize_checked OFF)
if(TESSARIN_SANITIZE STREQUAL "default")
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(tessarin_sanitize_checked address,undefined)
  endif()
elseif(TESSARIN_SANITIZE)
  set(tessarin_sanitize_all ${TESSARIN_SANITIZE})
endif()
# Line tables, so that a report names the file and line of each frame of sanitized code.
set(tessarin_sanitize_options -fno-sanitize-recover=all -fno-omit-frame-pointer -g1)
# The checked suites leave out two of UBSan's checks, which guard nearly every use of a pointer
# or reference and so cost the most: without them the sanitized units compile in about a quarter
# less time into objects about 40% smaller. Neither finds much here: AddressSanitizer already stops
# at a null dereference, the machines the suites run on read misaligned data correctly, and no
# code of ours reads through packed structures or typed pointers into byte buffers. Every other
# UBSan check stays (overflow, shifts, bounds, enums and bools, missing returns, the dynamic
# type behind a downcast, ...).
set(tessarin_sanitize_checked_options ${tessarin_sanitize_options} -fno-sanitize=null,alignment)
if(tessarin_sanitize_all)
  add_compile_options(-fsanitize=${tessarin_sanitize_all} ${tessarin_sanitize_options})
  add_link_options(-fsanitize=${tessarin_sanitize_all})
endif()

# GCC's garbage collector runs whenever its heap has doubled since the last collection and walks
# everything still live: it took 6-7% of a large unit's user time (-ftime-report: 2.5-2.8 s of the
# data tests' and the sanitized session library's batches, 7.9 s of the session unit tests').
# Collecting when the heap has tripled cuts that to 0.6-3.1 s; the units' peak memory grows by
# 0-17% (the largest unit, the session unit tests, from 2.7 to 2.9 GB), which two jobs still fit
# in. Later collections (400%, or none at all) save no more and cost up to 30% more memory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=200>)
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
# Larger batches cost less in all (each unit pays the fixed cost of the precompiled header and of
# the instantiations its files share) but more memory per unit and more to recompile after an
# edit. Measured on four unit-test binaries (one core, -O0 with line tables): 375 CPU-s in
# batches of 8, 294 in 16 and 223 in 32, at most 1.8 GB per unit. Test files keep their helpers in a
# namespace of their own, so the test binaries take the larger batch. The five largest
# libraries took 1037 CPU-s in batches of 8 and 763 in 16 (clean builds on two cores). From 16
# to 32 library sources a batch, side by side on one machine under load (user and system time):
# xmpp 95 and 76 CPU-s, tessarin_proto 113 and 91, tessarin_app 112 and 94, the sanitized
# session 344 and 281, at most 1.9 GB per unit. The database tests took 118 CPU-s in two
# batches of 25 and 113 in one of 50 (2.2 GB), too little to double what an edit recompiles.
set(TESSARIN_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per unity batch of a library")
set(TESSARIN_TEST_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per unity batch of a test binary")
# Only the targets of tessarin_speed_up are batched, by tessarin_even_batches. CMake's own
# batches would include each source by its absolute path, which no other checkout's compiler
# cache can hit, and the other targets (fixture programs, the application's main) have a source
# or two each, which a batch would not make cheaper.
if(TESSARIN_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes the sources a batch includes for headers and warns of every type of theirs that
  # uses one from an anonymous namespace; the warning still holds in builds without batches.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Qt's meta-object compiler (AUTOMOC) writes one unit per target, mocs_compilation.cpp, which
# joins no batch. By default CMake starts it only once every library the target links is built,
# so none of a Qt library's units could compile before the libraries below it were archived,
# which leaves cores idle; our headers need nothing built first.
set(CMAKE_AUTOGEN_ORIGIN_DEPENDS OFF)

# Position-independent code everywhere. Qt asks its users for -fPIC, and a precompiled header
# serves only units compiled with the same choice, so the whole tree is compiled as Qt wants and
# the Qt targets share the headers of their kind like the rest. The objects still link into
# position-independent executables; no symbol of ours is interposed, which lets the compiler
# inline and call directly as it would without -fPIC.
add_compile_options(-fPIC -fno-semantic-interposition)

# Precompiled headers: one for the libraries and fixtures, one (with GoogleTest) for the test
# binaries, each built once and reused by every target of its kind. They hold the standard
# library and the third-party headers most units include; every target of a kind must be
# compiled with the same flags and definitions as its header (a mismatch shows as an
# -Winvalid-pch warning and the unit parses the headers itself).
# A header in the precompiled header is not free for the units that never use it: GCC saves
# the templates its inline functions need without instantiating them, and every unit then
# instantiates and compiles them again: with the whole of <boost/asio.hpp> and nlohmann-json an
# empty unit took 5.8 s of user time, without them 1.7 s. So only the Asio parts most units use
# are here, and the few units that use JSON, sockets, TLS, descriptors or Asio's awaitable
# operators include those headers themselves.
set(tessarin_pch_headers
    <algorithm> <array> <atomic> <chrono> <coroutine> <cstddef> <cstdint> <exception> <expected>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <stdexcept> <string>
    <string_view> <system_error> <thread> <type_traits> <utility> <variant> <vector>
    <boost/asio/any_io_executor.hpp> <boost/asio/associated_cancellation_slot.hpp>
    <boost/asio/associated_executor.hpp> <boost/asio/async_result.hpp>
    <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
    <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/error.hpp>
    <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
    <fmt/core.h> <fmt/format.h>)
set(tessarin_pch_source ${CMAKE_BINARY_DIR}/tessarin_pch.cpp)
# Written only when its text changes, so a reconfigure does not rebuild the precompiled headers.
file(CONFIGURE OUTPUT ${tessarin_pch_source}
     CONTENT "// The unit that builds the shared precompiled header.\n")

# tessarin_sanitize(TARGET): compiles and links TARGET with the checked suites' sanitizers.
function(tessarin_sanitize target)
  target_compile_options(${target} PRIVATE -fsanitize=${tessarin_sanitize_checked}
                                           ${tessarin_sanitize_checked_options})
  target_link_options(${target} PRIVATE -fsanitize=${tessarin_sanitize_checked})
endfunction()

# The header of each kind (LIBRARY, TEST), and with the sanitizers where the checked suites use
# them.
set(tessarin_pch_kinds LIBRARY)
if(TESSARIN_BUILD_TESTS)
  list(APPEND tessarin_pch_kinds TEST)
endif()
foreach(kind IN LISTS tessarin_pch_kinds)
  set(suffixes "")
  if(tessarin_sanitize_checked)
    list(APPEND suffixes _sanitized)
  endif()
  foreach(suffix "" ${suffixes})
    string(TOLOWER "tessarin_pch_${kind}${suffix}" pch)
    add_library(${pch} STATIC ${tessarin_pch_source})
    # Its one unit as it is: a unity file would include it by its absolute path, which differs
    # from one checkout to the next (see tessarin_even_batches).
    set_target_properties(${pch} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${pch} PRIVATE Boost::headers fmt::fmt Threads::Threads)
    set(headers ${tessarin_pch_headers})
    if(kind STREQUAL "TEST")
      target_link_libraries(${pch} PRIVATE GTest::gmock GTest::gtest)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${pch} PRIVATE ${headers})
    set_target_properties(${pch} PROPERTIES CXX_COMPILER_LAUNCHER "${tessarin_pch_launcher}")
    if(suffix)
      tessarin_sanitize(${pch})
    endif()
  endforeach()
endforeach()

# tessarin_speed_up(TARGET LIBRARY|TEST [SANITIZED]): the shared precompiled header of the
# target's kind; SANITIZED also compiles the target with the checked suites' sanitizers, in
# builds that have them.
function(tessarin_speed_up target kind)
  string(TOLOWER "tessarin_pch_${kind}" pch)
  if(kind STREQUAL "TEST")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE
                                               ${TESSARIN_TEST_UNITY_BATCH_SIZE})
  endif()
  if(ARGN STREQUAL "SANITIZED" AND tessarin_sanitize_checked)
    tessarin_sanitize(${target})
    string(APPEND pch _sanitized)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  if(TESSARIN_UNITY_BUILD)
    # Once the directory has added all of the target's sources.
    set(size ${TESSARIN_UNITY_BATCH_SIZE})
    if(kind STREQUAL "TEST")
      set(size ${TESSARIN_TEST_UNITY_BATCH_SIZE})
    endif()
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tessarin_even_batches ${target} ${size})")
  endif()
endfunction()

# tessarin_even_batches(TARGET SIZE): TARGET's batches, at most SIZE sources each, as even as
# their count allows: CMake's own batches fill up in order and leave a small last one, which
# makes the first a unit up to twice as long as needed and, near the end of a build, the one
# that keeps the other cores waiting. Sources in the target's TESSARIN_UNITY_APART list form
# batches of their own. Consecutive sources stay together, as they would in CMake's batches.
# Called in the target's directory, whose source properties tell which sources stay apart.
#
# The batch files are written here rather than by CMake's UNITY_BUILD, whose files include
# each source by its absolute path: their text then differs from one checkout to the next, and
# the compiler cache, which hashes a unit's text before anything else (its direct mode), could
# not reuse what another clone compiled. These include each source by its path relative to the
# batch file, the same in every clone that keeps its build folder at the same place in it.
function(tessarin_even_batches target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(apart ${target} TESSARIN_UNITY_APART)
  get_target_property(automoc ${target} AUTOMOC)
  if(NOT apart)
    set(apart "")
  endif()
  set(kept "")
  set(listed "")
  set(together "")
  set(separate "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cxx|cc)$")
      list(APPEND kept ${source})
      continue()
    endif()
    # CMake compiles these on their own whatever their group.
    set(alone OFF)
    foreach(property IN ITEMS SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS
                              COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(alone)
      list(APPEND kept ${source})
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE)
    # Batched sources leave the target's list, except those it must still name: generated
    # ones, whose command runs before the target's units only while the target names them,
    # and those that include their own meta-object code, which the meta-object compiler looks
    # for only in the target's list.
    get_source_file_property(generated ${source} GENERATED)
    if(generated)
      list(APPEND listed ${path})
    elseif(automoc)
      file(STRINGS ${path} moc_include REGEX "#include \"(moc_[^\"]*\\.cpp|[^\"]*\\.moc)\""
           LIMIT_COUNT 1)
      if(moc_include)
        list(APPEND listed ${path})
      endif()
    endif()
    if(path IN_LIST apart)
      list(APPEND separate ${path})
    else()
      list(APPEND together ${path})
    endif()
  endforeach()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  foreach(kind IN ITEMS together separate)
    list(LENGTH ${kind} count)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR batches "(${count} + ${size} - 1) / ${size}")
    math(EXPR last "${batches} - 1")
    foreach(batch RANGE ${last})
      set(text_${batch} "// One unit of ${target}, generated by CMake.\n")
      set(members_${batch} "")
    endforeach()
    set(index 0)
    foreach(path IN LISTS ${kind})
      math(EXPR batch "${index} * ${batches} / ${count}")
      file(RELATIVE_PATH relative ${folder} ${path})
      string(APPEND text_${batch} "#include \"${relative}\"\n")
      list(APPEND members_${batch} ${path})
      math(EXPR index "${index} + 1")
    endforeach()
    foreach(batch RANGE ${last})
      list(LENGTH members_${batch} members)
      if(members EQUAL 1)
        # A batch of one is the source itself.
        list(APPEND kept ${members_${batch}})
        continue()
      endif()
      set(unit ${folder}/${kind}_${batch}.cxx)
      # Written only when its text changes, so a reconfigure rebuilds nothing.
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text_${batch}}" @ONLY)
      list(APPEND kept ${unit})
      foreach(path IN LISTS members_${batch})
        if(path IN_LIST listed)
          # Named but compiled only in the batch (for every target of this folder: such a
          # source belongs to one).
          list(APPEND kept ${path})
          set_source_files_properties(${path} PROPERTIES HEADER_FILE_ONLY ON)
        endif()
      endforeach()
      if(automoc)
        # The meta-object compiler looks for a source's header beside it among the target's
        # sources; the batched source is no longer one of them.
        foreach(path IN LISTS members_${batch})
          get_filename_component(stem ${path} NAME_WLE)
          get_filename_component(dir ${path} DIRECTORY)
          foreach(extension IN ITEMS .h .hpp)
            if(EXISTS ${dir}/${stem}${extension})
              list(APPEND kept ${dir}/${stem}${extension})
            endif()
          endforeach()
        endforeach()
      endif()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF SOURCES "${kept}")
endfunction()
