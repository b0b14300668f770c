#pragma once
// The pending second hearing: a process-wide slot, behind a lock, holding at
// most one entry. The hearing worker replaces it for each dictation it
// hears again; the polish step takes it out (leaving it empty) for every
// dictation it handles, also when it decides not to polish, except on the
// piece-by-piece chain, which leaves it where it is.
#include <chrono>
#include <optional>
#include <string>

#include "platform/base/channel.h"

namespace polish {

// What the second hearing delivers: its cleaned text (none when there was no
// usable hearing) and how long it took.
struct HearingResult {
    std::optional<std::string> text;
    double elapsed_ms = 0;
};
using HearingReply = HearingResult;
using HearingReceiver = platform::Receiver<HearingResult>;

struct PendingHearing {
    HearingReceiver receiver;
    std::chrono::steady_clock::time_point stop_instant;
    double audio_s = 0;  // samples / 16000
};

// Stores the entry, dropping (and so closing) the one it replaces.
void replace_pending_hearing(PendingHearing entry);
// Moves the entry out; none when the slot is empty.
std::optional<PendingHearing> take_pending_hearing();

}  // namespace polish
