#pragma once
// A dictation's take written to its file while it records, so that a take
// survives the program being killed: the take's file ("orvik-<second>.wav",
// created exclusively and held in use) grows as the microphone delivers,
// on a writer thread of its own; its header is brought up to date every
// 10 s and at the end. A killed program leaves the file without a history
// row; the next start makes it a row that waits for a retry
// (managers/history/recover_takes.h).
//
// One take is open at a time. The recorder opens it as the take begins;
// the dictation road claims it after the stop (finish) or gives it up
// (discard: a cancel, a failed start, nothing heard). A take nobody claimed
// is given up when the next begins; one still open when the spool goes
// (the program quits while recording) is finished and stays on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/base/clock.h"
#include "recordings/in_use.h"

namespace recordings {

struct SpooledTake {
    std::string file_name;
    std::filesystem::path path;
    InUse hold;
    std::uint64_t samples = 0;  // written, all of them on disk when `complete`
    bool complete = false;      // no write failed
};

class TakeSpool {
public:
    // `dir` gives the recordings folder as a take begins (none: nothing is written).
    explicit TakeSpool(std::function<std::optional<std::filesystem::path>()> dir,
                       std::shared_ptr<platform::Clock> clock = nullptr);
    ~TakeSpool();
    TakeSpool(const TakeSpool&) = delete;
    TakeSpool& operator=(const TakeSpool&) = delete;

    // A take begins: its file, and what receives its kept samples (on the
    // delivery thread: it copies and never waits for the disk).
    std::function<void(std::span<const float>)> begin();
    // The open take with its file closed; none when none is open.
    std::optional<SpooledTake> finish();
    // Removes the open take's file.
    void discard();

    struct Open;

private:
    std::shared_ptr<Open> take_open();

    std::function<std::optional<std::filesystem::path>()> dir_;
    std::shared_ptr<platform::Clock> clock_;
    std::mutex mu_;
    std::shared_ptr<Open> open_;
};

}  // namespace recordings
