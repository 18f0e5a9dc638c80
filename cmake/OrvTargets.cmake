# Shared compile settings, handed out through INTERFACE targets. A library
# passes on only its include root; warnings, sanitizers and implementation
# dependencies stay PRIVATE to whoever compiles with them.

add_library(orv_warnings INTERFACE)
target_compile_options(orv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  # libstdc++ 12's stable_sort calls its own deprecated get_temporary_buffer,
  # and clang blames the code that instantiates it.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>
  $<$<BOOL:${ORV_WERROR}>:-Werror>)

add_library(orv_sanitizers INTERFACE)
if(ORV_SANITIZE)
  target_compile_options(orv_sanitizers INTERFACE
    -fsanitize=${ORV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(orv_sanitizers INTERFACE -fsanitize=${ORV_SANITIZE})
  if(ORV_SANITIZE MATCHES "undefined")
    # The vptr check misfires on libfmt's buffer type, whose type information
    # lives in the shared library.
    target_compile_options(orv_sanitizers INTERFACE -fno-sanitize=vptr)
  endif()
  if(ORV_SANITIZE MATCHES "thread")
    # Asio's fences are not modelled by TSan; g++ warns about each of them.
    target_compile_options(orv_sanitizers INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
endif()

# Fuzzing: every library we compile carries libFuzzer's coverage
# instrumentation; only the fuzz targets link libFuzzer itself.
if(ORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORV_FUZZ needs clang (the fuzz preset uses clang++-19)")
  endif()
  target_compile_options(orv_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Warnings and sanitizers: linked PRIVATE by every target we compile.
add_library(orv_build_flags INTERFACE)
target_link_libraries(orv_build_flags INTERFACE orv_warnings orv_sanitizers)

# Headers are included from the top of the tree ("pkg/log/logger.hpp");
# generated ones from the same place in the build tree.
add_library(orv_include_root INTERFACE)
target_include_directories(orv_include_root INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})

# orv_package(NAME SOURCES... [DEPS ...] [PRIVATE_DEPS ...]): the static
# library orv_NAME with the alias orv::NAME. DEPS are what its headers
# expose; PRIVATE_DEPS what only its sources use.
function(orv_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(orv_${name} STATIC ${P_SOURCES})
  add_library(orv::${name} ALIAS orv_${name})
  target_link_libraries(orv_${name} PUBLIC orv_include_root ${P_DEPS} PRIVATE orv_build_flags ${P_PRIVATE_DEPS})
endfunction()

# orv_unit_test(NAME SOURCES... DEPS ...): one gtest executable per package.
function(orv_unit_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE orv_build_flags orv::testsupport ${T_DEPS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
