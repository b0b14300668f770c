#pragma once
// The meetings of one owner: those whose folder's "eier" marker names that
// owner, or, with no owner, the unmarked ones.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorvi/mote/lagring.h"

namespace sorvi::mote {

// list_meetings filtered by the folder's owner marker (read trimmed; blank
// counts as unmarked); both absent or both equal byte for byte keeps the
// meeting. Every status stays, a meeting being recorded included. Newest
// start first, in list_meetings' stable order.
std::vector<MoteMeta> meetings_of_owner(const std::filesystem::path& data, const std::optional<std::string>& owner);

}  // namespace sorvi::mote
