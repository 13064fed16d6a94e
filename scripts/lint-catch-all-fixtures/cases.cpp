// Fixture of scripts/lint-catch-all --self-test (never compiled): every line
// ending in "// flag" holds a handler that must be reported, no other line.
void swallows() {
    try { step(); } catch (...) {}                                    // flag
    try { step(); } catch (...) { return; }                           // flag
    try {
        step();
    } catch (const Known&) {
        throw;
    } catch (...) {                                                   // flag
        // "throw" in a comment, current_exception in a string, do not count
        log("throw; std::current_exception()");
        failed = true;
    }
    try {
        std::rethrow_exception(error);
        step();
    } catch (...) {                                                   // flag
        return false;
    }
    try { step(); } catch (...) { platform::rethrowIfCancellation(); failed = true; }  // flag
    try { step(); } catch ( ... ) { cleanup(); }                      // flag
}

void keeps() {
    try { step(); } catch (...) { throw; }
    try { step(); } catch (...) { cleanup(); throw Typed(Code::failed); }
    try { step(); } catch (...) { error = std::current_exception(); }
    try { step(); } catch (...) { log("x: " + describeFailure(std::current_exception())); }
    try { step(); } catch (...) { detail::settle<Documented>(logger, what, unexpected); }
    try { step(); } catch (...) { logUnexpected(logger, "step", std::current_exception()); }
    try { step(); } catch (...) { recoverHere<SocketError>(log, "connection"); }
    try { step(); } catch (...) { std::terminate(); }
    try {
        std::rethrow_exception(error);
    } catch (const Known& known) {
        return known.code() == Code::expired;
    } catch (...) {  // a type test: the caller holds the failure
        return false;
    }
    try { std::rethrow_exception(failure); } catch (...) { return std::nullopt; }
    try {
        step();
    } catch (...) {
        if (isCancellation(std::current_exception())) return;
        failed = true;
    }
    catchAll(...);
}
