# Helpers shared by every module folder under src/.
#
#   velthor_module(NAME DEPS <public deps...> PRIVATE_DEPS <private deps...>)
#       One static library per module folder, named velthor_<NAME> with the
#       alias velthor::<NAME>. Sources are the folder's *.cpp files (recursive)
#       except *_test.cpp and *_fuzz.cpp. Unit tests beside the code (*_test.cpp)
#       become one GoogleTest executable velthor_<NAME>_tests registered with CTest.
#       TEST_DEPS adds libraries that only the tests link.

set(VELTHOR_WARNING_FLAGS -Wall -Wextra -Wpedantic)
if(VELTHOR_WERROR)
  list(APPEND VELTHOR_WARNING_FLAGS -Werror)
endif()

set(VELTHOR_SANITIZER_FLAGS)
if(VELTHOR_SANITIZE)
  set(VELTHOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(velthor_apply_flags target)
  target_compile_options(${target} PRIVATE ${VELTHOR_WARNING_FLAGS} ${VELTHOR_SANITIZER_FLAGS})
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
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_fuzz\\.cpp$")
      # fuzz targets are built by fuzz/ with clang only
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
endfunction()
