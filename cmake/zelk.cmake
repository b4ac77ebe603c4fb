# Shared build settings, third-party packages and the helpers every component uses.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)

# Compiler cache: rebuilds of one tree, and of other checkouts of the project on
# this machine (paths are made relative to each checkout), come from the cache.
find_program(ZELK_CCACHE ccache)
if(ZELK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${ZELK_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# Standalone Asio is header-only.
add_library(zelk_asio INTERFACE)
# Asio 1.22 would pick aligned or plain operator new per translation unit
# depending on include order; one choice everywhere keeps new and delete paired.
target_compile_definitions(zelk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(zelk_asio INTERFACE Threads::Threads)

if(ZELK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

set(ZELK_WARNINGS -Wall -Wextra)
# g++ 12 takes the frame allocator of some inlined coroutines for a mismatched
# new/delete pair (a known false positive), so the check is off for our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZELK_WARNINGS -Wno-mismatched-new-delete)
  # In a unity build every source is included into one file, and g++ then
  # takes each one's anonymous-namespace types for a header's (a false alarm).
  if(CMAKE_UNITY_BUILD)
    list(APPEND ZELK_WARNINGS -Wno-subobject-linkage)
  endif()
endif()
if(ZELK_WERROR)
  list(APPEND ZELK_WARNINGS -Werror)
endif()

# Options for the test programs' own sources only (the code under test keeps
# the build type's). The test presets build them unoptimised: their code is
# not what a run exercises, and a compiler spends most of its time in the
# optimiser, the sanitizers' twice over.
set(ZELK_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for test programs' own sources")

# g++ spends about half of a -g -O1 compile of our coroutine-heavy sources
# tracking variable locations through the optimiser; without it the debug
# information is still complete, only some locals read "optimized out".
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<CONFIG:Debug>:-fno-var-tracking-assignments>)
endif()

# clang 16 with libstdc++ 12: libstdc++ offers <expected> only to compilers
# that announce C++20 concepts at 202002, which clang 16 implements but
# announces as 201907; Asio 1.22 looks for clang's coroutines under their
# pre-standard name and must be told they are there. clang 16 may keep a
# thread-local's address across a coroutine's suspension, so a coroutine
# resumed on another thread used the first thread's Asio frame cache (two
# threads racing on it); Asio's thread keys through pthread avoid that.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined
                      -DASIO_HAS_CO_AWAIT=1 -DASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
endif()

if(ZELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz targets: every library is instrumented for libFuzzer's coverage
# (the sanitizer runtime answers the hooks when a test program links it, so
# the same objects serve the tests); the fuzz programs add -fsanitize=fuzzer
# when they link. Each finding aborts, so the fuzzer sees it.
if(ZELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT ZELK_SANITIZE)
    message(FATAL_ERROR "ZELK_FUZZ needs clang and ZELK_SANITIZE (the asan preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# zelk_unity_alone(<sources...>)
# Unity builds compile a target's sources in batches of eight. A source that
# gives its log target the name every file of its side uses (kLog, kTarget),
# or that takes in X11's headers, whose macros (None, Bool, Status) clash with
# ordinary names, compiles on its own.
function(zelk_unity_alone)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  foreach(f ${ARGN})
    get_filename_component(path ${f} ABSOLUTE)
    file(STRINGS ${path} hits LIMIT_COUNT 1
         REGEX "^constexpr std::string_view k(Log|Target|LogTarget) =|^#include <X11/|^#include <xcb/")
    if(hits)
      set_source_files_properties(${path} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# zelk_library(<target> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A component library: headers under include/, sources under src/.
function(zelk_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  zelk_unity_alone(${ARG_SOURCES})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${ZELK_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# zelk_component(<name> [DEPS ...] [PUBLIC_DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...])
# The usual component: a library of every .cpp under src/ (folders too) and
# one test binary of every *_test.cpp beside them. Files named *_linux.cpp build only on Linux,
# *_windows.cpp only on Windows.
function(zelk_component name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;PUBLIC_DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  set(sources)
  set(tests)
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_windows\\.cpp$" AND NOT WIN32)
    elseif(f MATCHES "_linux\\.cpp$" AND WIN32)
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(NOT sources)
    message(STATUS "${name}: no sources yet, skipped")
    return()
  endif()
  zelk_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PUBLIC_DEPS ${ARG_PUBLIC_DEPS})
  if(tests)
    zelk_test(${name}_tests SOURCES ${tests} DEPS ${name} ${ARG_PUBLIC_DEPS} ${ARG_DEPS} ${ARG_TEST_DEPS}
              LABELS ${ARG_TEST_LABELS} TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
endfunction()

# zelk_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [SERIAL])
# A GoogleTest binary beside the code it tests; each test case becomes a CTest test.
# SERIAL: its tests run while no other test does.
function(zelk_test target)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  zelk_unity_alone(${ARG_SOURCES})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${ZELK_WARNINGS} ${ZELK_TEST_COMPILE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "ZELK_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# zelk_bench(<target> SOURCES ... [DEPS ...]): a Google Benchmark program run by scripts/bench.
function(zelk_bench target)
  if(NOT ZELK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${ZELK_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY ZELK_BENCHMARKS ${target})
endfunction()
