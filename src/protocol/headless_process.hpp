#pragma once
// Preparation of a process that runs without a terminal (the core, the SSH
// agent) or that must leave no core file (requester). Every failure is
// MacCoreIPCError(unavailable) and nothing is printed: the standard
// descriptors may already point at /dev/null.

namespace velthor::protocol::MacHeadlessProcess {

// RLIMIT_CORE with soft and hard limit 0.
void disableCoreDumps();

// In order, stopping at the first failure: no core files; open /dev/null for
// reading and writing (close-on-exec); duplicate it onto descriptors 0, 1 and 2
// (each duplication must give the target; a standard descriptor that /dev/null
// itself opened as loses its close-on-exec flag); close the opened descriptor when it
// is 3 or higher, also after a failed duplication (the descriptors duplicated
// before that stay redirected).
void prepare();

}  // namespace velthor::protocol::MacHeadlessProcess
