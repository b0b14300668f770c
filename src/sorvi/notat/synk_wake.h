#pragma once
// The wake of the notes synchronisation thread: one process-wide slot with
// the sending end of that thread's channel. true: a note changed here (run
// within 3 s); false: run now. Waking never blocks and does nothing until
// the thread's start-up has filled the slot.
#include "platform/base/channel.h"

namespace sorvi::notat::synk {

void wake(bool note_changed);

// Fills the slot once; false (and nothing changes) when it is already set.
bool install_wake(platform::Sender<bool> sender);

// For tests: empties the slot.
void reset_wake_for_tests();

}  // namespace sorvi::notat::synk
