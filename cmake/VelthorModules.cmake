# Helpers shared by every module folder under src/.
#
#   velthor_module(NAME DEPS <public deps...> PRIVATE_DEPS <private deps...>)
#       One static library per module folder, named velthor_<NAME> with the
#       alias velthor::<NAME>, where NAME is the folder's path below src/ with
#       '_' for '/' (src/core/approval is core_approval). Sources are the
#       folder's *.cpp files (recursive) except *_test.cpp, *_fuzz.cpp, a
#       main.cpp at its top (a program's entry, src/programs/<name>/) and
#       those below a child folder that has its own CMakeLists.txt (a module of
#       its own). Unit tests beside the code (*_test.cpp)
#       become one GoogleTest executable velthor_<NAME>_tests registered with CTest.
#       TEST_DEPS adds libraries that only the tests link. MAY_LINK names what
#       the module may link past the dependency rule (below). PCH and TEST_PCH name
#       the header sets (cmake/VelthorPch.cmake) precompiled for the library and
#       for its tests (which always get gtest); without them the module's entry
#       in that file applies.
#       UNITY_BATCH and TEST_UNITY_BATCH set how many files of the library
#       and of its tests are compiled as one unit (cmake/VelthorUnity.cmake);
#       without them the module's entry in that file or the cache defaults apply.
#       Each *_fuzz.cpp becomes a replay test over tests/fuzz-corpus/ (any
#       compiler) and, with VELTHOR_BUILD_FUZZ (clang), a libFuzzer executable
#       in build/fuzz.

set(VELTHOR_WARNING_FLAGS -Wall -Wextra -Wpedantic)
if(VELTHOR_WERROR)
  list(APPEND VELTHOR_WARNING_FLAGS -Werror)
endif()

# The sanitizer build is the test build, and its cost is code generation: at
# -O0 every check is emitted inline, and coroutine frames multiply them. Three
# choices keep a cold build affordable (measured on the heaviest coroutine unit,
# 36 s -> 21 s of CPU):
# - UBSan's `alignment` check is left out. It was the most expensive check
#   (about a third of that unit's time) and the least useful one here: x86-64
#   loads misaligned data correctly, and wire formats are read byte by byte
#   through base::ByteReader, never by casting a buffer to a struct.
# - UBSan's `null` check is left out too. It guards every dereference, so it
#   was a quarter of a heavy unit's CPU (a test batch of the app root: about
#   52 s -> 37 s) and most of a program's data (its source locations: about
#   4 of every 5 bytes of a test unit's relocated data, which every link
#   copies and every start maps). A null access still ends the test: ASan
#   reports the SEGV with its stack. What is lost is only the report of a null
#   pointer turned into a reference or `this` and never read.
#   Every other UBSan check stays, and stays fatal.
# - Debug info is line tables only (-g1): enough for the file:line frames of a
#   sanitizer report; a debugging session configures with
#   -DVELTHOR_SANITIZER_DEBUG_INFO=-g for variables and types.
set(VELTHOR_SANITIZER_DEBUG_INFO "-g1" CACHE STRING
  "Debug info of sanitizer builds (-g1 line tables, -g for a debugger)")
set(VELTHOR_SANITIZER_FLAGS)
if(VELTHOR_SANITIZE)
  set(VELTHOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=alignment,null
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    "$<$<CONFIG:Debug>:${VELTHOR_SANITIZER_DEBUG_INFO}>")
  add_link_options(-fsanitize=address,undefined)
  # Linking is the other large cost of this build: a test program of the app
  # holds most of the tree (over 500 MB with the sanitizers' static data and
  # its relocations). GNU ld took about 63 s of CPU for one such program, lld
  # about 21 s for the same output, so lld links here when it is installed.
  find_program(VELTHOR_LLD ld.lld)
  if(VELTHOR_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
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
  set(VELTHOR_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address)
  # Builds every fuzz executable (scripts/fuzz, README).
  add_custom_target(velthor_fuzz_targets)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/VelthorPch.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/VelthorUnity.cmake")

function(velthor_apply_flags target)
  target_compile_options(${target} PRIVATE ${VELTHOR_WARNING_FLAGS} ${VELTHOR_SANITIZER_FLAGS} ${VELTHOR_FUZZ_FLAGS})
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
endfunction()

# Debian's Qt is built with reduced relocations: code that reads Qt's data
# (QCoreApplication::self behind qApp, the static meta-objects) must be
# position independent in the -fPIC sense, so that it reaches that data
# through the GOT; -fPIE code refers to it directly, the link makes a copy
# relocation, and Qt's own code, bound to its original, never sees the copy
# (QApplication's constructor then crashes). Qt's targets ask -fPIC of every
# unit compiled against them, which covers ordinary builds. A link-time
# optimised program is compiled again at its link, with the link's options,
# and there CMake passes -fPIE: so a module that uses Qt asks -fPIC of the link
# of every program that links it, too. The flag goes in as a link item, which
# CMake places after its own -fPIE (link options stand before it, and the last
# of the two wins); the program is still linked -pie.
function(velthor_qt_links_pic target scope)
  if(NOT CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    return()
  endif()
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^Qt6::")
      target_link_libraries(${target} ${scope} -fPIC)
      return()
    endif()
  endforeach()
endfunction()

# The test programs are linked as position-dependent executables unless
# -DVELTHOR_TEST_PIE=ON. A sanitizer test program of the app holds most of the tree, and
# as a PIE every pointer in its data (the sanitizers' global descriptors above
# all) needs a dynamic relocation: about 170 MB of .rela.dyn in a 560 MB
# program, written by the linker and applied by the loader at each start.
# Only the link changes: the units keep -fPIE (as the first option, where the
# code model of the target puts it, so the compile commands and the cached
# objects stay the same), and units that use Qt keep the -fPIC its
# reduce-relocations build asks for. The programs users run stay PIE either
# way (README, "Build cost").
option(VELTHOR_TEST_PIE "Link the test programs as position-independent executables" OFF)
function(velthor_test_program_pie target)
  if(VELTHOR_TEST_PIE OR NOT CMAKE_POSITION_INDEPENDENT_CODE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} BEFORE PRIVATE -fPIE)
endfunction()

# Registers a GoogleTest executable with CTest. Tests find ../shared and the
# build tree through compile definitions, never through the working directory.
function(velthor_add_gtest target)
  cmake_parse_arguments(T "" "UNITY_BATCH" "SOURCES;DEPS;PCH;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  velthor_apply_flags(${target})
  velthor_use_pch(${target} exe gtest ${T_PCH})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest velthor_gtest_main Threads::Threads)
  velthor_qt_links_pic(${target} PRIVATE ${T_DEPS})
  target_compile_definitions(${target} PRIVATE
    VELTHOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTHOR_SHARED_DIR="${VELTHOR_SHARED_DIR}"
    VELTHOR_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VELTHOR_TEST_BIN_DIR}")
  velthor_test_program_pie(${target})
  # Test files of one target are compiled in batches (one compile unit per
  # VELTHOR_TEST_UNITY_BATCH files): GoogleTest's, Asio's and nlohmann's
  # templates, and our own coroutine frames, are then instantiated once per
  # batch instead of once per file, which is most of a test unit's compile
  # time. File-local names must therefore be distinct within a target; a clash
  # is a compile error, never a silent change.
  set(batch ${VELTHOR_TEST_UNITY_BATCH})
  if(DEFINED T_UNITY_BATCH AND NOT T_UNITY_BATCH STREQUAL "")
    set(batch ${T_UNITY_BATCH})
  endif()
  velthor_use_unity(${target} ${batch})
  # Skips are reported by the exit code of tests/support/gtest_main.cpp (77
  # outside CI, a failure under CI=true), not by matching GoogleTest's
  # "[  SKIPPED ]" line, which would hide the failure under CI: the pattern
  # below replaces the one gtest_discover_tests sets and never matches.
  set(environment)
  if(T_ENVIRONMENT)
    set(environment ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  set(skip_properties SKIP_REGULAR_EXPRESSION "^velthor: skips are reported by exit code$")
  if(NOT VELTHOR_CI)
    list(APPEND skip_properties SKIP_RETURN_CODE 77)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${skip_properties} ${environment})
endfunction()

# velthor_add_fuzz_replay(MODULE STEM SOURCE LIBRARY): the fuzz target
# SOURCE linked with tests/support/fuzz_replay_main.cpp as replay_MODULE_STEM,
# a CTest test that runs it over tests/fuzz-corpus/MODULE_STEM/ (which must
# hold seeds). Built with _GLIBCXX_ASSERTIONS, so out-of-range indexing in the
# target and the standard library code it instantiates aborts.
function(velthor_add_fuzz_replay module stem source library)
  set(corpus "${PROJECT_SOURCE_DIR}/tests/fuzz-corpus/${module}_${stem}")
  file(GLOB seeds "${corpus}/*")
  if(NOT seeds)
    message(FATAL_ERROR "fuzz target ${source} has no seeds in ${corpus}")
  endif()
  set(replay replay_${module}_${stem})
  add_executable(${replay} "${source}" "${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp")
  velthor_apply_flags(${replay})
  target_compile_definitions(${replay} PRIVATE _GLIBCXX_ASSERTIONS)
  target_link_libraries(${replay} PRIVATE ${library})
  set_target_properties(${replay} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VELTHOR_TEST_BIN_DIR}")
  add_test(NAME fuzz_replay.${module}_${stem} COMMAND ${replay} "${corpus}")
  set_tests_properties(fuzz_replay.${module}_${stem} PROPERTIES TIMEOUT 300)
endfunction()

# Adds every child folder of the current source folder that has a
# CMakeLists.txt, in sorted order (link order is resolved by CMake).
function(velthor_add_module_folders)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT dirs)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${dir}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# The dependency rule along the process boundary. The app's modules (app/*)
# and the client programs (requester, keyporter, bellhop, the approver
# stand-in) never link the core's modules (core/*), and core/* never links
# app/*; a module outside both (protocol, platform, base, ...) links neither.
# A library or program may link past that only what its velthor_module(...)
# or velthor_program(...) call names with MAY_LINK: a side ("app", "core") or
# one module ("core_approval"). Only programs_velthor, the entry of the one
# executable that runs the app or, with --core, the core, names both sides.
# Every link of every library and program held to the rule is checked at the
# end of configuration (velthor_check_dependency_rule); a link that breaks it
# fails the configuration. Test programs may link what their tests need.
function(velthor_hold_to_dependency_rule target)
  cmake_parse_arguments(R "" "" "MAY_LINK" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VELTHOR_RULE_TARGETS ${target})
  set_property(GLOBAL PROPERTY VELTHOR_RULE_MAY_LINK_${target} ${R_MAY_LINK})
endfunction()

function(velthor_check_dependency_rule)
  get_property(targets GLOBAL PROPERTY VELTHOR_RULE_TARGETS)
  set(violations)
  foreach(target IN LISTS targets)
    get_property(side GLOBAL PROPERTY VELTHOR_SIDE_${target})
    get_property(may_link GLOBAL PROPERTY VELTHOR_RULE_MAY_LINK_${target})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      if(NOT TARGET "${link}")
        continue()
      endif()
      get_target_property(aliased "${link}" ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
      get_property(link_side GLOBAL PROPERTY VELTHOR_SIDE_${link})
      get_property(link_module GLOBAL PROPERTY VELTHOR_MODULE_${link})
      if((link_side STREQUAL "app" OR link_side STREQUAL "core") AND NOT link_side STREQUAL side
         AND NOT link_side IN_LIST may_link AND NOT link_module IN_LIST may_link)
        list(APPEND violations "  ${target} links ${link}, a module of ${link_side}/")
      endif()
    endforeach()
  endforeach()
  if(violations)
    list(JOIN violations "\n" lines)
    message(FATAL_ERROR "The dependency rule is broken (cmake/VelthorModules.cmake): "
      "only core/* links core/*, only app/* links app/*, unless MAY_LINK names "
      "the side or the module:\n${lines}")
  endif()
endfunction()

# velthor_program(NAME OUTPUT <file name> DESTINATION <folder> DEPS <modules...>
#                 [MAY_LINK ...]): the program of src/programs/NAME/, built from
# its main.cpp as velthor_program_NAME and held to the dependency rule.
function(velthor_program name)
  cmake_parse_arguments(P "" "OUTPUT;DESTINATION" "DEPS;MAY_LINK" ${ARGN})
  set(target velthor_program_${name})
  add_executable(${target} main.cpp)
  velthor_apply_flags(${target})
  target_link_libraries(${target} PRIVATE ${P_DEPS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${P_OUTPUT}
    RUNTIME_OUTPUT_DIRECTORY "${P_DESTINATION}")
  velthor_hold_to_dependency_rule(${target} MAY_LINK ${P_MAY_LINK})
endfunction()

function(velthor_module name)
  cmake_parse_arguments(M "" "UNITY_BATCH;TEST_UNITY_BATCH"
    "DEPS;PRIVATE_DEPS;TEST_DEPS;PCH;TEST_PCH;TEST_ENVIRONMENT;MAY_LINK" ${ARGN})
  # Folder, target and alias name the module one way.
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" folder_name "${folder}")
  if(NOT name STREQUAL folder_name)
    message(FATAL_ERROR "velthor_module(${name}) in src/${folder}: a module is named for its folder, ${folder_name}")
  endif()
  string(REGEX MATCH "^[^/]+" side "${folder}")
  if(NOT side STREQUAL "app" AND NOT side STREQUAL "core")
    set(side "shared")
  endif()
  if(NOT DEFINED M_PCH)
    set(M_PCH ${VELTHOR_PCH_LIB_${name}})
  endif()
  if(NOT DEFINED M_TEST_PCH)
    set(M_TEST_PCH ${VELTHOR_PCH_TEST_${name}})
  endif()
  if(NOT DEFINED M_UNITY_BATCH)
    set(M_UNITY_BATCH ${VELTHOR_LIB_UNITY_BATCH})
    if(DEFINED VELTHOR_UNITY_LIB_${name})
      set(M_UNITY_BATCH ${VELTHOR_UNITY_LIB_${name}})
    endif()
  endif()
  if(NOT DEFINED M_TEST_UNITY_BATCH AND DEFINED VELTHOR_UNITY_TEST_${name})
    set(M_TEST_UNITY_BATCH ${VELTHOR_UNITY_TEST_${name}})
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  # A child folder with its own CMakeLists.txt is a module of its own.
  file(GLOB_RECURSE child_lists "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(child IN LISTS child_lists)
    get_filename_component(child_dir "${child}" DIRECTORY)
    list(FILTER all_sources EXCLUDE REGEX "^${child_dir}/")
  endforeach()
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
      # A program's main.cpp beside its module is the program's, not the library's.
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
    velthor_use_pch(${target} lib ${M_PCH})
    velthor_use_unity(${target} ${M_UNITY_BATCH})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    velthor_qt_links_pic(${target} INTERFACE ${M_DEPS} ${M_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${M_DEPS})
    velthor_qt_links_pic(${target} INTERFACE ${M_DEPS})
  endif()
  add_library(velthor::${name} ALIAS ${target})
  set_property(GLOBAL PROPERTY VELTHOR_SIDE_${target} ${side})
  set_property(GLOBAL PROPERTY VELTHOR_MODULE_${target} ${name})
  velthor_hold_to_dependency_rule(${target} MAY_LINK ${M_MAY_LINK})

  if(VELTHOR_BUILD_TESTS AND test_sources)
    velthor_add_gtest(velthor_${name}_tests SOURCES ${test_sources} DEPS ${target} ${M_TEST_DEPS}
      PCH ${M_TEST_PCH} ENVIRONMENT ${M_TEST_ENVIRONMENT} UNITY_BATCH ${M_TEST_UNITY_BATCH})
  endif()

  if(VELTHOR_BUILD_TESTS)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(stem "${src}" NAME_WE)
      velthor_add_fuzz_replay(${name} ${stem} "${src}" ${target})
    endforeach()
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
      add_dependencies(velthor_fuzz_targets ${fuzz_target})
    endforeach()
  endif()
endfunction()
