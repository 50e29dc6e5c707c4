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
