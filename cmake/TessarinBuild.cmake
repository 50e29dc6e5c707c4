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
