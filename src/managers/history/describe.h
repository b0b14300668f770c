#pragma once
// Descriptions of the history types that cross to the page.
#include "command_frame/describe.h"
#include "managers/history/commands.h"
#include "managers/history/entry.h"
#include "sorvi/stats/stats.h"

namespace catalog {

CATALOG_DESCRIBED_TYPE(managers::history::HistoryEntry)
CATALOG_DESCRIBED_TYPE(commands::history::PaginatedHistory)
CATALOG_DESCRIBED_TYPE(sorvi::stats::VokraStats)

}  // namespace catalog
