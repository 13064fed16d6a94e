#pragma once

namespace velthor::platform {

// Keeps OpenSSL's global state until the process is gone. By default OpenSSL
// frees its locks and tables from an exit handler; a detached worker thread
// (async::runBlocking: hashing, signing) that is still inside OpenSSL when
// main returns then takes a freed lock and the process crashes on its way out.
// The programs that return from main call this first, before any other
// thread exists.
void keepOpenSSLUntilExit() noexcept;

}  // namespace velthor::platform
