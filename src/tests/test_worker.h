#pragma once
// The test program answers "--transcribe-worker" itself (test_main.cpp), so
// a supervisor under test starts the running executable as its workers.
// The environment (which the supervisor passes on) picks the kind:
//
//   VOKRA_TEST_WORKER=real (or unset): the real worker, with the engine's
//     test architectures registered ("tvk_test", "tvk_stream", planted
//     Whisper files load as they are); VOKRA_TEST_WORKER_DEVICES=gpu puts a
//     fake GPU (vulkan) and a fake accelerator beside a fake CPU.
//   VOKRA_TEST_WORKER=fake: a scripted worker that answers through the real
//     protocol code. VOKRA_FAKE_WORKER_SCRIPT names its script file and
//     VOKRA_FAKE_WORKER_JOURNAL the file where every worker notes its start
//     and each request it receives ("start <pid> cpu|gpu <log level it was
//     given>", "<request> <pid> cpu|gpu <samples>"); VOKRA_FAKE_WORKER_REQUESTS
//     names a file that gets each request's JSON section, a line each.
//
// A script line is `<when> <action...>`; the first line that matches wins.
// <when> is a request (hello, load, run, stream_begin, feed, finalize,
// stream_reset), or `start` (before reading anything) or `eof` (the input
// ended), optionally with @cpu / @gpu (the worker was / was not started with
// --cpu-only) and #n (the nth such request over all workers of the test).
// Actions run in order: `native <word>` and `log <level> <word>` print a
// plain or a structured line on standard error (`crlf <word>` a plain one
// ending in CR LF, `halflog <word>` a structured one with a single tab),
// `lines <n>` prints n
// numbered plain lines, `blob <bytes>` prints that many bytes without a line
// feed, `sleep <ms>` waits; then one of: `ok` (the usual answer, also when
// the actions end without one), `crash` (exit 2), `exit <code>`, `hang`,
// `error <text>`, `partial <text>`, `reply <Variant>` (an answer of another
// kind: Ok, Hello, Transcript), `garbage` (a broken frame, then hang),
// `badpcm` (an Ok whose PCM section is 6 bytes, then hang),
// `devices_renamed` / `devices_more` (hello: the same devices under new
// names / one more device).
#include <span>
#include <string>
#include <vector>

namespace test_worker {

// The worker role of the test program; returns its exit status.
int serve(std::span<const std::string> args);

}  // namespace test_worker
