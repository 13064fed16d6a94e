#pragma once
// Accept failures that a listening loop waits out (a short pause, then the next
// accept) rather than ending on: the process or the system out of descriptors,
// buffers or memory, and a connection the peer aborted before it was taken.

#include <boost/system/error_code.hpp>

namespace velthor::platform::ipc {

inline bool transientAcceptFailure(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
           error == errc::no_buffer_space || error == errc::not_enough_memory || error == errc::connection_aborted;
}

}  // namespace velthor::platform::ipc
