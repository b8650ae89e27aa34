# zv_precompile(<target> [TESTS]): precompiles, once for the target, the headers nearly every unit
# of it includes (the standard library, fmt, the JSON library; GoogleTest for test programs), where
# the target has enough units to pay for it. A compiler cache would hash the precompiled file, whose
# bytes GCC never makes twice alike, so every clone would miss: the cache hashes a fingerprint
# beside it instead (the compiler, the header list and the libraries' own headers), written here.
option(ZV_PCH "Precompile the headers nearly every unit includes" ON)
set(zv_pch_headers <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error>
    <thread> <unordered_map> <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(zv_pch_test_headers <gtest/gtest.h> <gmock/gmock.h>)
function(zv_precompile target)
  cmake_parse_arguments(ZV "TESTS" "" "" ${ARGN})
  get_target_property(srcs ${target} SOURCES)
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  list(LENGTH srcs count)
  if(NOT ZV_PCH OR count LESS 4)
    return()
  endif()
  set(headers ${zv_pch_headers})
  if(ZV_TESTS)
    list(APPEND headers ${zv_pch_test_headers})
  endif()
  # C++ units only (a target may hold C), each "<header>" with its ">" written so it ends no expression.
  set(listed)
  foreach(header ${headers})
    string(REGEX REPLACE ">$" "$<ANGLE-R>" header "${header}")
    list(APPEND listed "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${listed})
  # GCC 12 reports -Warray-bounds inside the standard library's string copies it inlines from a
  # precompiled header, where it says nothing of the same code read from the header itself.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds)
  endif()
  set(print "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} ${CMAKE_BUILD_TYPE}\n${headers}\n")
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
  foreach(header bits/c++config.h fmt/core.h nlohmann/json.hpp gtest/gtest.h gmock/gmock.h)
    string(MAKE_C_IDENTIFIER "ZV_PCH_FILE_${header}" var)
    find_file(${var} ${header} PATHS /usr/include /usr/include/x86_64-linux-gnu
              PATH_SUFFIXES c++/${major} NO_DEFAULT_PATH)
    mark_as_advanced(${var})
    if(${var})
      file(SHA256 ${${var}} sum)
      string(APPEND print "${header} ${sum}\n")
    endif()
  endforeach()
  get_target_property(dir ${target} BINARY_DIR)
  set(sum ${dir}/CMakeFiles/${target}.dir/cmake_pch.hxx.gch.sum)
  file(WRITE ${sum} "${print}")
  set_property(TARGET ${target} PROPERTY ZV_PCH_SUM ${sum})
endfunction()

# zv_library(<target> [FOLDERS <subfolders...>] [DEPS <targets...>] [PUBLIC_DEPS <targets...>])
# Builds every .cpp file of the calling folder and of the named subfolders (not of the others)
# into one static library.
function(zv_library target)
  cmake_parse_arguments(ZV "" "" "FOLDERS;DEPS;PUBLIC_DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder ${ZV_FOLDERS})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "${target}: the folder ${folder} is missing")
    endif()
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
                        ${ZV_PUBLIC_DEPS} PRIVATE ${ZV_DEPS})
  zv_precompile(${target})
endfunction()

# zv_tests(<name> [RECURSE] LIBS <targets...> [ROAD <files or cases...>]
#          [ROAD_SERIAL <lock name> <files or cases...>])
# One test executable per test folder, from every *_test.cpp in it (and, with RECURSE, in its
# subfolders but those with a CMakeLists.txt of their own, which build their own); each case becomes a CTest test. Road cases (those that start Xvfb, the program, a
# private bus or sound server, or a browser) are named under ROAD: a test file (every suite it
# defines) or a GoogleTest pattern ("Suite.*", "Suite.Case"). They carry the label `road`, the rest
# `unit`; each label has its own time-out. Road cases that take a machine-wide lock of their
# desktop (the GNOME rig's) are named under ROAD_SERIAL too, after the lock's name: CTest runs them
# one at a time, so that while one runs the others wait outside CTest's slots, which go to other
# road tests, and starts them first (a high cost), so that their chain runs beside the rest
# rather than after it.
set(ZV_UNIT_TIMEOUT 120)
set(ZV_ROAD_TIMEOUT 600)
function(zv_tests name)
  cmake_parse_arguments(ZV "RECURSE" "" "LIBS;ROAD;ROAD_SERIAL" ${ARGN})
  if(ZV_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    file(GLOB_RECURSE own LIST_DIRECTORIES false CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(list ${own})
      get_filename_component(folder ${list} DIRECTORY)
      list(FILTER srcs EXCLUDE REGEX "^${folder}/")
    endforeach()
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  zv_test_batches(units ${name} ${srcs})
  add_executable(${name} ${units})
  target_link_libraries(${name} PRIVATE ${ZV_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  zv_test_build_options(${name})
  # Before the paths, which go into the precompiled header where the target has one.
  zv_precompile(${name} TESTS)
  zv_test_paths(${name}
    ZV_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/data"
    ZV_SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    ZV_BINARY_DIR "${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  zv_road_filter(road "${srcs}" ${ZV_ROAD})
  if(NOT road)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit TIMEOUT ${ZV_UNIT_TIMEOUT})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${road}"
                       PROPERTIES LABELS unit TIMEOUT ${ZV_UNIT_TIMEOUT})
  if(NOT ZV_ROAD_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${road}"
                         PROPERTIES LABELS road TIMEOUT ${ZV_ROAD_TIMEOUT})
    return()
  endif()
  list(POP_FRONT ZV_ROAD_SERIAL lock)
  zv_road_filter(serial "${srcs}" ${ZV_ROAD_SERIAL})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${road}-${serial}"
                       PROPERTIES LABELS road TIMEOUT ${ZV_ROAD_TIMEOUT})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${serial}"
                       PROPERTIES LABELS road TIMEOUT ${ZV_ROAD_TIMEOUT} RESOURCE_LOCK ${lock}
                                  COST 1000)
endfunction()

# zv_test_paths(<target> <NAME> <path> [<NAME> <path>...])
# Gives a test target the folders and files of this checkout and build as macros: NAME expands to
# a `const char*` (not a string literal). The paths live in one generated unit per call, and every
# unit of the target sees only their names, so the target's other units compile to the same thing
# in every clone and the compiler cache serves them across checkouts. Values may be generator
# expressions ($<TARGET_FILE:...>). The names' header is part of the target's precompiled header
# where it has one (GCC uses a precompiled header only when nothing, not even a forced include,
# comes before it), else a forced include; the names join the precompiled header's fingerprint.
function(zv_test_paths target)
  get_property(units TARGET ${target} PROPERTY ZV_TEST_PATH_UNITS)
  if(NOT units)
    set(units 0)
  endif()
  math(EXPR units "${units} + 1")
  set_property(TARGET ${target} PROPERTY ZV_TEST_PATH_UNITS ${units})
  set(decls "")
  set(defs "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args key value)
    string(APPEND decls "extern const char zv_build_path_${key}[];\n#define ${key} (zv_build_path_${key})\n")
    string(APPEND defs "extern const char zv_build_path_${key}[] = \"${value}\";\n")
  endwhile()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths_${units})
  file(GENERATE OUTPUT ${base}.h CONTENT "#pragma once\n${decls}")
  file(GENERATE OUTPUT ${base}.cpp CONTENT "#include \"${target}_paths_${units}.h\"\n${defs}")
  target_sources(${target} PRIVATE ${base}.cpp)
  get_target_property(sum ${target} ZV_PCH_SUM)
  if(NOT sum)
    target_compile_options(${target} PRIVATE "SHELL:-include ${base}.h")
    return()
  endif()
  # The paths' own unit needs none of the precompiled header, which would cost it a second.
  set_source_files_properties(${base}.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  # Named by the include path, so the precompiled header's text is the same in every clone.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  target_precompile_headers(${target} PRIVATE
                            "$<$<COMPILE_LANGUAGE:CXX>:\"${target}_paths_${units}.h\">")
  file(APPEND ${sum} "${target}_paths_${units}.h:${decls}")
endfunction()

# zv_test_build_options(<target>): test programs are built for a short build, not for a debugger
# or a profile: no debug information and light optimisation of the test code itself (the libraries
# they test keep the product's flags; benchmarks keep theirs).
function(zv_test_build_options target)
  target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-O0;-g0>")
endfunction()

# zv_test_batches(<out> <target> <sources...>): the units a test program is compiled from. With
# ZV_TEST_BATCH (the default 8), every run of that many test files (in name order) is compiled as
# one unit that includes them, so the headers they share are parsed and their templates made once
# a batch rather than once a file. The batch files include their tests by paths relative to the
# build folder, so they read the same in every clone and the compiler cache serves them too.
# A test file's names at namespace scope must then differ from the other files' of its program.
set(ZV_TEST_BATCH 8 CACHE STRING "Test files compiled as one unit (1: each file alone)")
function(zv_test_batches out target)
  set(srcs ${ARGN})
  list(SORT srcs)
  if(ZV_TEST_BATCH LESS_EQUAL 1)
    set(${out} ${srcs} PARENT_SCOPE)
    return()
  endif()
  set(units)
  set(batch 0)
  set(content "")
  set(in_batch 0)
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_BINARY_DIR} ${src})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL ZV_TEST_BATCH)
      math(EXPR batch "${batch} + 1")
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${batch}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
      list(APPEND units ${unit})
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    math(EXPR batch "${batch} + 1")
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${batch}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
    list(APPEND units ${unit})
  endif()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# zv_road_filter(<out> <sources> <files or patterns...>): the GoogleTest filter of the road cases.
# A file must be one of the sources; its suites are read from it, and an edit to it configures
# again, so a suite added there is road at once.
function(zv_road_filter out srcs)
  set(patterns)
  foreach(entry ${ARGN})
    if(NOT entry MATCHES "\\.cpp$")
      list(APPEND patterns ${entry})
      continue()
    endif()
    set(found)
    foreach(src ${srcs})
      get_filename_component(base ${src} NAME)
      if(base STREQUAL entry)
        set(found ${src})
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "road test file ${entry} is not among the tests of ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${found})
    file(STRINGS ${found} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line ${lines})
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()
