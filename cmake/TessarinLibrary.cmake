# tessarin_library(NAME [DIR folder] [EXCLUDE_DIRS folders...] [DEPS targets...]
#                  [TEST_DEPS targets...] [NO_SHARED_PCH])
#
# One static library per folder of src/: every .cpp below the folder (the current source
# folder, or DIR relative to it) except *_test.cpp and the folders in EXCLUDE_DIRS, which can
# hold libraries of their own. The *_test.cpp files beside them build into NAME_test,
# registered with CTest (label unit). New files join the library, its test binary and their
# unity batches at the next build, without edits here. NO_SHARED_PCH leaves out the shared
# precompiled headers (for targets compiled with other flags, such as Qt's -fPIC).
function(tessarin_library name)
  cmake_parse_arguments(ARG "NO_SHARED_PCH" "DIR" "DEPS;TEST_DEPS;EXCLUDE_DIRS" ${ARGN})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    set(root ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${root}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER all_sources EXCLUDE REGEX "^${root}/${excluded}/")
  endforeach()
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(NOT ARG_NO_SHARED_PCH)
      tessarin_speed_up(${name} LIBRARY)
    endif()
  else()
    # A folder with headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(TESSARIN_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(NOT ARG_NO_SHARED_PCH)
      tessarin_speed_up(${name}_test TEST)
    endif()
    add_test(NAME ${name}_test COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name}_test PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()
