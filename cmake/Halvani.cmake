# Shared build settings: warnings, sanitizers and helpers for tests, fuzz targets and benchmarks.

add_compile_options(-Wall -Wextra)
# g++ 12 at -O2 reports overlaps that cannot happen inside std::string's own copies (-Wrestrict,
# a known false positive of that release); clang and later g++ keep the check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

# lld (scripts/setup-deps installs it) links in a fraction of the default linker's time.
find_program(HALVANI_LLD ld.lld)
if(HALVANI_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(HALVANI_SANITIZE)
  string(REPLACE ";" "," _halvani_san "${HALVANI_SANITIZE}")
  add_compile_options(-fsanitize=${_halvani_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_halvani_san})
endif()
# The fuzz targets are built with the tests (the dev preset): the code they reach is
# instrumented for the fuzzer's coverage; the tests themselves are not (see halvani_test_flags).
if(HALVANI_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The PostgreSQL cluster of the database tests: started before the first test that needs it,
# stopped after the last. HALVANI_TEST_PG names the file with its connection string and password.
# Called once testing is enabled.
macro(halvani_pg_fixture)
  set(HALVANI_PG_STATE ${CMAKE_BINARY_DIR}/pg-test)
  set(HALVANI_PG_CONF ${CMAKE_BINARY_DIR}/pg-test.conf)
  foreach(_mode setup cleanup)
    add_test(NAME pg_test_cluster_${_mode}
             COMMAND ${CMAKE_COMMAND} -DMODE=${_mode} -DSTATE=${HALVANI_PG_STATE}
                     -DCONF=${HALVANI_PG_CONF} -DSCRIPT=${CMAKE_SOURCE_DIR}/scripts/pg-test-cluster
                     -P ${CMAKE_SOURCE_DIR}/cmake/pg_test_fixture.cmake)
  endforeach()
  set_tests_properties(pg_test_cluster_setup PROPERTIES FIXTURES_SETUP pg LABELS fixture
                       TIMEOUT 120)
  set_tests_properties(pg_test_cluster_cleanup PROPERTIES FIXTURES_CLEANUP pg LABELS fixture
                       TIMEOUT 60)
endmacro()

# The standard headers most of our sources include: parsing them is most of the compile of a
# library source, so every library precompiles them once (halvani_precompile_std) and the test
# programs have them in their precompiled gtest.h.
set(HALVANI_STD_PCH <algorithm> <atomic> <cstdint> <cstdio> <cstdlib> <cstring> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <utility> <vector>)

# Called once at the end of the top-level CMakeLists.txt: every library of the tree, in `dir` and
# below, with more than two sources and no precompiled header of its own gets HALVANI_STD_PCH.
# With clang only: g++ warns of code in system headers read from a precompiled header (array
# bounds in char_traits.h, inlined into our string code), which it leaves alone otherwise.
function(halvani_precompile_std dir)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${_subdirs})
    halvani_precompile_std(${sub})
  endforeach()
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${_targets})
    get_target_property(_type ${t} TYPE)
    get_target_property(_own ${t} PRECOMPILE_HEADERS)
    get_target_property(_reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(_sources ${t} SOURCES)
    list(LENGTH _sources _n)
    if(_type MATCHES "^(STATIC|SHARED)_LIBRARY$" AND NOT _own AND NOT _reuse AND _n GREATER 2)
      target_precompile_headers(${t} PRIVATE ${HALVANI_STD_PCH})
    endif()
  endforeach()
endfunction()

# A library's sources are compiled HALVANI_LIBRARY_BATCH at a time as one translation unit
# (CMake's unity build, in the order of their names): a batch parses the headers and expands the
# templates its files share once. Names a source defines at namespace scope, in its anonymous
# namespace too, must differ from those of the other sources of its library; a source that cannot
# share (macros left defined, using-directives at file scope) sets SKIP_UNITY_BUILD_INCLUSION.
set(HALVANI_LIBRARY_BATCH 16 CACHE STRING
    "Library sources compiled as one translation unit (1: each alone)")

# Called once at the end of the top-level CMakeLists.txt with the folders whose libraries are
# built in batches (those in the folders and below).
function(halvani_unity_libraries)
  if(NOT HALVANI_LIBRARY_BATCH GREATER 1)
    return()
  endif()
  foreach(dir ${ARGN})
    get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(_subdirs)
      halvani_unity_libraries(${_subdirs})
    endif()
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${_targets})
      get_target_property(_type ${t} TYPE)
      if(_type MATCHES "^(STATIC|SHARED)_LIBRARY$")
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                              UNITY_BUILD_BATCH_SIZE ${HALVANI_LIBRARY_BATCH})
        # g++ takes the sources of a batch for headers, and reports a type of a source with a
        # member of a file-local type as it would one defined in a header.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# gtest.h, the larger part of compiling a test file, precompiled once for every test program. Its
# owner is a test program of its own (never run), so that it is compiled with the tests' flags.
function(halvani_test_pch)
  if(TARGET halvani_test_pch)
    return()
  endif()
  add_executable(halvani_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(halvani_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_precompile_headers(halvani_test_pch PRIVATE <gtest/gtest.h> ${HALVANI_STD_PCH})
  halvani_test_flags(halvani_test_pch)
endfunction()

# The compile flags of the test programs and of their precompiled header's owner: no fuzzer
# coverage, and with clang, line tables only for the test code (all a sanitizer's report shows of
# it; the libraries under test keep their full debug information).
function(halvani_test_flags target)
  if(HALVANI_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_compile_options(${target} PRIVATE
                         $<$<AND:$<CXX_COMPILER_ID:Clang>,$<CONFIG:Debug>>:-gline-tables-only>)
endfunction()

# A test program's files are compiled HALVANI_TEST_BATCH at a time as one translation unit
# (CMake's unity build), in the order of their names: a batch compiles the headers and the
# templates its files use once. The names a test file defines at namespace scope, in its
# anonymous namespace too, must therefore differ from those of the other files of its program:
# a clash is a redefinition error when the two land in one batch. A file that cannot share
# (macros, using-directives at file scope) sets the source property SKIP_UNITY_BUILD_INCLUSION;
# halvani_test(... NO_UNITY) compiles a whole program file by file.
set(HALVANI_TEST_BATCH 8 CACHE STRING "Test files compiled as one translation unit (1: each alone)")

# halvani_test(NAME SOURCES src... LIBS lib... [LABELS label...] [PG] [NO_UNITY])
# One GoogleTest executable, registered with CTest as one test: a process per program keeps the
# sanitizers' start-up cost and the programs' shared fixtures (keys, certificates) paid once.
# PG: the program's database tests also run on PostgreSQL, on the test cluster.
function(halvani_test name)
  if(NOT HALVANI_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "PG;NO_UNITY" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(HALVANI_TEST_BATCH GREATER 1 AND NOT T_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${HALVANI_TEST_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  halvani_test_flags(${name})
  halvani_test_pch()
  target_precompile_headers(${name} REUSE_FROM halvani_test_pch)
  set(_labels unit ${T_LABELS})
  if("concurrency" IN_LIST T_LABELS)
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${_labels}" TIMEOUT 900)
  if(T_PG)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED pg
                         ENVIRONMENT HALVANI_TEST_PG=${HALVANI_PG_CONF})
  endif()
endfunction()

# halvani_fuzz(NAME SOURCES src... LIBS lib... [CORPUS dir] [OPTIONS libfuzzer-flag...])
# OPTIONS are passed to the target on CI's runs.
function(halvani_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  string(JOIN " " _options ${F_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY HALVANI_FUZZ_TARGETS "${name}|${F_CORPUS}|${_options}")
endfunction()

# halvani_bench(NAME SOURCES src... LIBS lib...)
function(halvani_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
