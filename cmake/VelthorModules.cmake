# Helpers shared by every module folder under src/.
#
#   velthor_module(NAME DEPS <public deps...> PRIVATE_DEPS <private deps...>)
#       One static library per module folder, named velthor_<NAME> with the
#       alias velthor::<NAME>. Sources are the folder's *.cpp files (recursive)
#       except *_test.cpp and *_fuzz.cpp. Unit tests beside the code (*_test.cpp)
#       become one GoogleTest executable velthor_<NAME>_tests registered with CTest.
#       TEST_DEPS adds libraries that only the tests link. With VELTHOR_BUILD_FUZZ
#       (clang), each *_fuzz.cpp becomes a libFuzzer executable in build/fuzz.

set(VELTHOR_WARNING_FLAGS -Wall -Wextra -Wpedantic)
if(VELTHOR_WERROR)
  list(APPEND VELTHOR_WARNING_FLAGS -Werror)
endif()

set(VELTHOR_SANITIZER_FLAGS)
if(VELTHOR_SANITIZE)
  set(VELTHOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer builds (clang only): every library is instrumented for coverage and
# every *_fuzz.cpp beside a module becomes a fuzz_<module>_<file> executable.
set(VELTHOR_FUZZ_FLAGS)
if(VELTHOR_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTHOR_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # clang 14 cannot compile coroutines with the fuzzer and UB sanitizers together
  # ("Cannot represent a difference across sections"), so fuzz builds use ASan only.
  set(VELTHOR_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

function(velthor_apply_flags target)
  target_compile_options(${target} PRIVATE ${VELTHOR_WARNING_FLAGS} ${VELTHOR_SANITIZER_FLAGS} ${VELTHOR_FUZZ_FLAGS})
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
endfunction()

# Registers a GoogleTest executable with CTest. Tests find ../shared and the
# build tree through compile definitions, never through the working directory.
function(velthor_add_gtest target)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  velthor_apply_flags(${target})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    VELTHOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTHOR_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VELTHOR_TEST_BIN_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

function(velthor_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(target velthor_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    velthor_apply_flags(${target})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  add_library(velthor::${name} ALIAS ${target})

  if(VELTHOR_BUILD_TESTS AND test_sources)
    velthor_add_gtest(velthor_${name}_tests SOURCES ${test_sources} DEPS ${target} ${M_TEST_DEPS})
  endif()

  if(VELTHOR_BUILD_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(stem "${src}" NAME_WE)
      set(fuzz_target fuzz_${name}_${stem})
      add_executable(${fuzz_target} "${src}")
      velthor_apply_flags(${fuzz_target})
      target_link_options(${fuzz_target} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fuzz_target} PRIVATE ${target})
      set_target_properties(${fuzz_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    endforeach()
  endif()
endfunction()
