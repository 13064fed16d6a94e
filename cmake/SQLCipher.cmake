# SQLCipher 4 built from the pinned amalgamation that scripts/setup unpacks
# under .deps/. Debian's libsqlcipher is too old (no STRICT tables, no upsert).
set(VELTHOR_SQLCIPHER_DIR "${PROJECT_SOURCE_DIR}/.deps/sqlcipher-amalgamation"
    CACHE PATH "Directory holding the SQLCipher amalgamation (sqlite3.c, sqlite3.h)")

if(NOT EXISTS "${VELTHOR_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${VELTHOR_SQLCIPHER_DIR}; run scripts/setup first")
endif()

add_library(velthor_sqlcipher STATIC "${VELTHOR_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(velthor_sqlcipher SYSTEM PUBLIC "${VELTHOR_SQLCIPHER_DIR}")
target_compile_definitions(velthor_sqlcipher
  PUBLIC
    SQLITE_HAS_CODEC
  PRIVATE
    _GNU_SOURCE
    HAVE_STDINT_H=1
    HAVE_USLEEP=1
    SQLITE_THREADSAFE=1
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    SQLITE_TEMP_STORE=2)
# Third-party C, one file of a quarter million lines: optimised, quiet and
# without debug information even in debug builds, and never instrumented (the
# sanitizer and warning flags are applied per Velthor target, not globally), so
# it costs one fast compile instead of the slowest unit of the build.
target_compile_options(velthor_sqlcipher PRIVATE -O2 -g0 -w)
set_target_properties(velthor_sqlcipher PROPERTIES C_STANDARD 11)
target_link_libraries(velthor_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
add_library(velthor::sqlcipher ALIAS velthor_sqlcipher)
