#pragma once
// Descriptions of the history types that cross to the page.
#include "command_frame/describe.h"
#include "managers/history/commands.h"
#include "managers/history/entry.h"
#include "sorvi/stats/stats.h"

namespace command_frame {

COMMAND_FRAME_DESCRIBED_TYPE(managers::history::HistoryEntry)
COMMAND_FRAME_DESCRIBED_TYPE(commands::history::PaginatedHistory)
COMMAND_FRAME_DESCRIBED_TYPE(sorvi::stats::VokraStats)

}  // namespace command_frame
