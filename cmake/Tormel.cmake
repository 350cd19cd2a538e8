# Shared flags and the two helpers every package uses.
add_library(tormel_flags INTERFACE)
# Aggregates are often built with only the fields that matter; the rest keep their defaults.
target_compile_options(tormel_flags INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
target_include_directories(tormel_flags INTERFACE ${PROJECT_SOURCE_DIR}/core/internal)

include(GoogleTest)

# tormel_library(NAME SOURCES ... [DEPS ...])
function(tormel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC tormel_flags ${A_DEPS})
endfunction()

# tormel_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): one gtest binary, each case its own ctest test.
function(tormel_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tormel_flags ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "unit;${A_LABELS}" TIMEOUT 120)
endfunction()

# Files of another system than the one built for: NAME_linux.cpp and linux_test.cpp, or
# NAME_darwin.cpp. (The macOS layers named darwin_*.cpp build everywhere: tests drive them through fakes.)
if(APPLE)
  set(TORMEL_OTHER_SYSTEM "(_linux(_test)?|/linux_test)\\.cpp$")
else()
  set(TORMEL_OTHER_SYSTEM "_darwin(_test)?\\.cpp$")
endif()

# tormel_package(NAME [DEPS ...] [TEST_DEPS ...] [LABELS ...]): the folder's .cpp files make library
# tormel_NAME; its *_test.cpp files make the test binary NAME_test. Files of another system are skipped.
function(tormel_package name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "${TORMEL_OTHER_SYSTEM}")
  set(tests ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    tormel_library(tormel_${name} SOURCES ${srcs} DEPS ${A_DEPS})
  else()
    add_library(tormel_${name} INTERFACE)
    target_link_libraries(tormel_${name} INTERFACE tormel_flags ${A_DEPS})
  endif()
  if(tests)
    tormel_test(${name}_test SOURCES ${tests} DEPS tormel_${name} ${A_TEST_DEPS} LABELS ${A_LABELS})
  endif()
endfunction()
