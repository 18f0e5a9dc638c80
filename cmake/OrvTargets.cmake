# Shared compile settings, handed out through INTERFACE targets so every
# package library and test links them the same way.

add_library(orv_warnings INTERFACE)
target_compile_options(orv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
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
    target_compile_options(orv_sanitizers INTERFACE -Wno-tsan)
  endif()
endif()

add_library(orv_defaults INTERFACE)
target_link_libraries(orv_defaults INTERFACE orv_warnings orv_sanitizers)
target_include_directories(orv_defaults INTERFACE ${PROJECT_SOURCE_DIR})

# orv_package(NAME SOURCES... [DEPS ...]): the static library orv_NAME with
# the alias orv::NAME.
function(orv_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(orv_${name} STATIC ${P_SOURCES})
  add_library(orv::${name} ALIAS orv_${name})
  target_link_libraries(orv_${name} PUBLIC orv_defaults ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
endfunction()

# orv_unit_test(NAME SOURCES... DEPS ...): one gtest executable per package.
function(orv_unit_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE orv_defaults ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
