#pragma once
// The test program's recorder role: records pushed audio into a meeting
// folder with the meeting's own writers, as a recorder that may be killed
// or run out of disk.
//
//   <exe> --mote-recorder-child <meeting folder> <seconds> [<file-size limit in bytes>]
//
// Writes "meta.json" (`tar_opp`), both tracks, then prints "recorded" and
// the write-failure flag, and waits on its standard input until it closes.
// With a limit, RLIMIT_FSIZE is set and SIGXFSZ ignored, so writes past
// the limit fail with EFBIG.
#include <span>
#include <string>

namespace mote_test {

inline constexpr const char* kRecorderChildRole = "--mote-recorder-child";
int recorder_child(std::span<const std::string> args);

}  // namespace mote_test
