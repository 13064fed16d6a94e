# Unity builds: several source files of one target compiled as one unit.
#
# Most of a unit's compile time is not its own code but what its headers make
# the compiler instantiate and emit (Asio's and nlohmann's templates, our task
# and actor machinery, GoogleTest's registration): a batch of N files pays for
# that once instead of N times. The price is that file-local names (anonymous
# namespaces, `static` functions) of the files of a batch share one scope, so
# they must be distinct within a target. A clash of two definitions is a
# compile error; a `using namespace` at file scope (other than for literals) or
# a macro defined in a .cpp would reach the files after it, so a file that has
# one is compiled alone (listed below).
#
# Batches are cut in the order of the source list (sorted paths), so adding a
# file can move the files after it into another batch: a clash can then show
# up in a file that was not touched.
#
#   VELTHOR_LIB_UNITY_BATCH   files per unit of each library (1 = off)
#   VELTHOR_TEST_UNITY_BATCH  files per unit of each test executable (1 = off)
#   VELTHOR_UNITY_LIB_<module>, VELTHOR_UNITY_TEST_<module>
#                             per-module batch size, set below; a module's
#                             velthor_module(... UNITY_BATCH n TEST_UNITY_BATCH n)
#                             wins over both
#   VELTHOR_UNITY_SKIP        source files (relative to src/) always compiled
#                             on their own
#
# A larger batch saves more CPU but makes one long unit, which a 2-core build
# has to wait for at the end and which a one-line change rebuilds in full. The
# cold 2-core build is the budget that counts, so batches are large: measured
# in one cold build, test batches of 16 files instead of 8 (and no smaller
# batches for the heaviest targets) took the test units from 38.7 to 28.3
# CPU-minutes; the longest unit (the core's tests) takes about 80 s.

set(VELTHOR_LIB_UNITY_BATCH 6 CACHE STRING
  "Library source files compiled together in one unit per library (1 compiles each file alone)")

# Files kept out of unity batches: the steps of an HTTP exchange are split
# into units of their own so that no unit holds all of Beast's and Asio's TLS
# instantiations; batched together they would be one long unit again.
#
# The C boundary of the crypto archive, and the JSON codecs of the macOS IPC
# and enrollment protocols, name a namespace with a using-directive, which must
# not reach the files after it in a batch. (The IPC codec also needs it to
# reach schema::rawValue: in a batch, the ipc::rawValue of a header another
# file includes would hide it.)
set(VELTHOR_UNITY_SKIP
  http/client.cpp
  http/connection.cpp
  http/message_read.cpp
  http/message_write.cpp
  core/archive/c_api.cpp
  protocol/ssh_management.cpp
  enrollment/enrollment_protocol.cpp)

# Per-module batch sizes (1: each file alone) go here, as
# set(VELTHOR_UNITY_LIB_<module> n) or set(VELTHOR_UNITY_TEST_<module> n).

# velthor_use_unity(TARGET BATCH): compile TARGET's sources in batches of
# BATCH files (nothing for BATCH <= 1).
function(velthor_use_unity target batch)
  if(NOT batch OR batch LESS_EQUAL 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${batch})
  # The batch includes each source file, so GCC sees a file's anonymous
  # namespace types as coming from a header and warns that a type of that
  # "header" (a coroutine frame, a lambda's closure) holds them; within one
  # unit that is sound. (clang has no such warning.)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(skip IN LISTS VELTHOR_UNITY_SKIP)
    set(path "${PROJECT_SOURCE_DIR}/src/${skip}")
    if(path IN_LIST sources)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
