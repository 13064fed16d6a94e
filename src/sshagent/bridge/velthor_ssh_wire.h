#ifndef VELTHOR_SSH_WIRE_H
#define VELTHOR_SSH_WIRE_H
/* The C interface of the SSH agent archive. The adapter starts one agent server
 * per socket path, receives each list (kind 1) and sign (kind 2) as a numbered
 * request through its request callback, answers it with VelthorWireComplete,
 * hears of abandoned requests through its cancel callback, and stops a server
 * with VelthorWireStop.
 *
 * Callbacks run on the archive's own threads, several at once. The request
 * bytes are lent only for the duration of the call; a callback copies what it
 * needs, hands the work off and returns promptly. It may call
 * VelthorWireComplete (also for its own id) but never VelthorWireStop, which
 * waits for the very thread the callback runs on.
 *
 * Request ids are unique within the process. Completions are at most 1 MiB and
 * their buffer stays the caller's. Every function may be called from any
 * thread and never throws. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VelthorWireRequestCallback)(uintptr_t context, uint64_t id, int32_t kind, const uint8_t* bytes,
                                           int64_t length);
typedef void (*VelthorWireCancelCallback)(uintptr_t context, uint64_t id);

/* Starts an agent server on the socket path (bytes without a terminating NUL,
 * 1 to 1024 of them, none of them NUL). `context` is handed back to every
 * callback of this server. Returns the server's handle (1, 2, ... never
 * reused), or 0 when a callback or the path is missing, the length is out of
 * range, or the socket cannot be prepared (another live server holds it, the
 * directory is not ours and 0700, ...). The socket listens on return. */
uint64_t VelthorWireStart(const uint8_t* path, int64_t length, uintptr_t context,
                          VelthorWireRequestCallback onRequest, VelthorWireCancelCallback onCancel);

/* Stops the server: its connections end, their pending requests get cancel
 * callbacks, and the call returns once the socket is removed and its lock
 * released. An unknown handle does nothing. */
void VelthorWireStop(uint64_t handle);

/* Completes a pending request: status 0 with the reply bytes, any other status
 * a failure. Returns 0 when a pending request took the completion, 1
 * otherwise. More than 1,048,576 bytes, or a null pointer with a positive
 * length, fails the pending request at once and returns 1. */
int32_t VelthorWireComplete(uint64_t id, int32_t status, const uint8_t* bytes, int64_t length);

#ifdef __cplusplus
}
#endif

#endif
