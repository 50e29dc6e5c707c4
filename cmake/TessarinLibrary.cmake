# tessarin_library(NAME [DEPS targets...] [TEST_DEPS targets...] [SUBDIRS folders...]
#                  [SANITIZED] [SANITIZED_PART paths...] [NO_SHARED_PCH] [EXCLUDE files...])
#
# One static library per folder of src/: every .cpp below the folder except *_test.cpp.
# The *_test.cpp files beside them build into NAME_test, registered with CTest (label unit).
# New files join the library, its test binary and their unity batches at the next build,
# without edits here. SUBDIRS names subfolders that are libraries of their own (each with a
# CMakeLists.txt that calls tessarin_library): they are added here and left out of NAME's
# sources and tests. NO_SHARED_PCH leaves out the shared precompiled headers (for targets
# compiled with flags of their own). EXCLUDE leaves out files of the folder (relative to it) that
# belong to another target, such as an executable's main.cpp.
#
# Sanitized copies, for the suites the Debug build checks under the sanitizers (see
# TessarinBuild.cmake); in builds without them they are the library itself:
# - SANITIZED: NAME_sanitized, every source of the library compiled with the sanitizers, for
#   test binaries to link instead of NAME; NAME_test is sanitized too and links it.
# - SANITIZED_PART: NAME_part_sanitized, an object library of the sources below the given
#   paths (files or folders relative to the library's folder), for a test binary to link
#   before NAME. The part's sources form unity batches of their own in NAME, so the linker
#   takes the sanitized objects and never needs NAME's copies of them.
function(tessarin_library name)
  cmake_parse_arguments(ARG "NO_SHARED_PCH;SANITIZED" ""
                        "DEPS;TEST_DEPS;SUBDIRS;SANITIZED_PART;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS ARG_SUBDIRS)
    add_subdirectory(${dir})
    list(FILTER all_sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  foreach(file IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM all_sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  set(part_sources "")
  foreach(path IN LISTS ARG_SANITIZED_PART)
    set(matching ${sources})
    list(FILTER matching INCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${path}(/|$)")
    list(APPEND part_sources ${matching})
  endforeach()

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

  if(ARG_SANITIZED)
    if(tessarin_sanitize_checked)
      # The tests link the sanitized copy; the plain library is built only for what links it
      # (a benchmark, the application), not for every build.
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      add_library(${name}_sanitized STATIC ${sources})
      target_include_directories(${name}_sanitized PUBLIC ${PROJECT_SOURCE_DIR}/src)
      target_link_libraries(${name}_sanitized PUBLIC ${ARG_DEPS})
      tessarin_speed_up(${name}_sanitized LIBRARY SANITIZED)
      # What links the sanitized copy links the sanitizers' runtime, sanitized itself or not.
      target_link_options(${name}_sanitized INTERFACE -fsanitize=${tessarin_sanitize_checked})
    else()
      add_library(${name}_sanitized INTERFACE)
      target_link_libraries(${name}_sanitized INTERFACE ${name})
    endif()
  endif()

  if(part_sources)
    if(tessarin_sanitize_checked)
      # The part's sources share batches only with each other, in the library as in the part.
      set_target_properties(${name} PROPERTIES TESSARIN_UNITY_APART "${part_sources}")
      add_library(${name}_part_sanitized OBJECT ${part_sources})
      set_target_properties(${name}_part_sanitized PROPERTIES TESSARIN_UNITY_APART
                                                              "${part_sources}")
      target_link_libraries(${name}_part_sanitized PUBLIC ${name})
      tessarin_speed_up(${name}_part_sanitized LIBRARY SANITIZED)
    else()
      add_library(${name}_part_sanitized INTERFACE)
    endif()
  endif()

  if(TESSARIN_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    get_target_property(automoc ${name}_test AUTOMOC)
    if(automoc)
      # In a folder of Qt code the tests get the meta-object compiler too, whose unit would be
      # empty (and still load the precompiled header) unless a test declares a Qt class itself.
      # Re-run cmake after adding the first such declaration to a folder's tests.
      set(declares_qt_class OFF)
      foreach(test IN LISTS tests)
        file(STRINGS ${test} declaration REGEX "Q_(OBJECT|GADGET|NAMESPACE)" LIMIT_COUNT 1)
        if(declaration)
          set(declares_qt_class ON)
        endif()
      endforeach()
      if(NOT declares_qt_class)
        set_target_properties(${name}_test PROPERTIES AUTOMOC OFF)
      endif()
    endif()
    set(tested ${name})
    set(sanitized "")
    if(ARG_SANITIZED)
      set(tested ${name}_sanitized)
      set(sanitized SANITIZED)
    endif()
    target_link_libraries(${name}_test PRIVATE ${tested} ${ARG_TEST_DEPS} GTest::gmock
                                               GTest::gtest_main)
    if(NOT ARG_NO_SHARED_PCH)
      tessarin_speed_up(${name}_test TEST ${sanitized})
    elseif(sanitized AND tessarin_sanitize_checked)
      tessarin_sanitize(${name}_test)
    endif()
    add_test(NAME ${name}_test COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name}_test PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()
