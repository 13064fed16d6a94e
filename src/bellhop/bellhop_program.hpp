#pragma once
// The `bellhop` process: reads one alert push (JSON, push_content.hpp) from
// `input` to its end, runs the notification service on it with the core of this
// user's runtime directory, writes the content to show (JSON, push_content.hpp)
// and a newline to `output`, and returns.
//
// SIGTERM or SIGINT while the push is pending (or while it is still being read)
// is the warning that time is up: the push is delivered at once with what it
// holds (rendered or as received). The push ends with the end of the input: a
// writer that keeps standard input open keeps bellhop waiting.
//
// Exit status: 0 once the content was written; 65 when the input is not a push
// payload (nothing is written, no connection is made); 74 when the input cannot
// be read or the output cannot be written. Nothing the push carries reaches
// standard error.

namespace velthor::bellhop {

inline constexpr int kBellhopExitDelivered = 0;
inline constexpr int kBellhopExitBadInput = 65;  // EX_DATAERR
inline constexpr int kBellhopExitIO = 74;        // EX_IOERR

int runBellhop(int input, int output);

}  // namespace velthor::bellhop
