# Precompiled third-party headers.
#
# Parsing Boost.Asio, Beast, nlohmann/json and GoogleTest costs several CPU
# seconds in every unit that includes them. A module names the header sets its
# sources use most (velthor_module(... PCH asio json), or its entry below);
# the headers are then compiled once per set combination and every unit of the
# module gets them first (-include), so their own #include lines cost nothing.
#
# A precompiled header does not remove the template work done at the end of
# each unit, and loading one costs about as much as that work: a module whose
# units mostly do not include a set gets slower with it. So a set is listed for
# a module only where most of its units include it; measure with
# scripts/build-cost before adding one.
#
# One precompiled header serves every target with the same sets and kind
# (libraries are -fPIC, executables -fPIE, and GCC refuses a header built with
# the other). ccache caches both the headers and the units that use them
# (-fpch-preprocess and the sloppiness set on the launcher).

set(VELTHOR_PCH_SET_asio
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/post.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
set(VELTHOR_PCH_SET_beast
  <boost/asio/connect.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/ssl/context.hpp>
  <boost/asio/ssl/stream.hpp>
  <boost/beast/core/flat_buffer.hpp>
  <boost/beast/http/read.hpp>
  <boost/beast/http/string_body.hpp>
  <boost/beast/http/vector_body.hpp>
  <boost/beast/http/write.hpp>)
set(VELTHOR_PCH_SET_json <nlohmann/json.hpp>)
set(VELTHOR_PCH_SET_gtest <gtest/gtest.h>)

# Libraries link what their headers need; tests add GoogleTest.
set(VELTHOR_PCH_LINK_asio Boost::headers)
set(VELTHOR_PCH_LINK_beast Boost::headers OpenSSL::SSL)
set(VELTHOR_PCH_LINK_json nlohmann_json::nlohmann_json)
set(VELTHOR_PCH_LINK_gtest GTest::gtest)

# Off by default: measured on g++ 12 with the sanitizer debug build, a unit
# costs as much or more CPU with these headers precompiled (a gtest-only test
# 6.8 s with, 6.2 s without; approval_client_test.cpp 69 s with, 56 s without;
# push_reconciler.cpp 49 s / 48 s): the time goes to instantiating and
# compiling coroutine code, not to parsing, and loading a 100-130 MB header
# with debug information is not free. Turn it on to measure again.
option(VELTHOR_PCH "Precompile the heavy third-party headers" OFF)

# Per module: sets for the library and for its test executable (which always
# gets gtest too). Measured: a set pays off only where most units include it.
set(VELTHOR_PCH_LIB_core_approval asio)
set(VELTHOR_PCH_LIB_notification_support asio)
set(VELTHOR_PCH_LIB_http asio beast)
set(VELTHOR_PCH_LIB_schema json)
set(VELTHOR_PCH_TEST_core_approval asio)
set(VELTHOR_PCH_TEST_notification_support asio)
set(VELTHOR_PCH_TEST_platform asio)
set(VELTHOR_PCH_TEST_http asio beast)
set(VELTHOR_PCH_TEST_schema json)

# velthor_use_pch(TARGET KIND lib|exe SETS...): TARGET reuses the precompiled
# header of that set combination, made on first use.
function(velthor_use_pch target kind)
  set(sets ${ARGN})
  if(NOT VELTHOR_PCH OR NOT sets)
    return()
  endif()
  list(REMOVE_DUPLICATES sets)
  list(SORT sets)
  list(JOIN sets "_" key)
  set(owner velthor_pch_${kind}_${key})
  if(NOT TARGET ${owner})
    set(headers)
    set(links)
    foreach(set IN LISTS sets)
      if(NOT DEFINED VELTHOR_PCH_SET_${set})
        message(FATAL_ERROR "unknown precompiled header set '${set}' for ${target}")
      endif()
      list(APPEND headers ${VELTHOR_PCH_SET_${set}})
      list(APPEND links ${VELTHOR_PCH_LINK_${set}})
    endforeach()
    set(stub "${CMAKE_BINARY_DIR}/pch/${owner}.cpp")
    file(CONFIGURE OUTPUT "${stub}" CONTENT "// Holds the precompiled headers of ${owner}.\n")
    add_library(${owner} OBJECT "${stub}")
    velthor_apply_flags(${owner})
    target_link_libraries(${owner} PRIVATE ${links})
    if(kind STREQUAL "exe")
      # The same code model as the executables that reuse it.
      set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${owner} PRIVATE -fPIE)
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
  # Keeps the header name in preprocessed output so ccache can hash it.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endfunction()
