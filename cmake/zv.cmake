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
endfunction()

# zv_tests(<name> LIBS <targets...>)
# One test executable per test folder, from every *_test.cpp in it; each case becomes a CTest test.
function(zv_tests name)
  cmake_parse_arguments(ZV "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ZV_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ZV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
