/*
 * Narrows list_meetings to one owner by the marker in each folder; a meeting whose folder cannot
 * be resolved counts as unmarked and shows only when no owner is given.
 */
#include "sorvi/mote/eier_moter.h"

#include "sorvi/eier/eier.h"
#include "sorvi/mote/mote.h"

namespace sorvi::mote {

std::vector<MoteMeta> meetings_of_owner(const std::filesystem::path& data, const std::optional<std::string>& owner) {
    std::vector<MoteMeta> out;
    for (auto& meta : list_meetings(data)) {
        std::optional<std::string> marker;
        if (auto dir = meeting_dir(data, meta.id)) marker = eier::read_folder_owner(*dir);
        if (marker == owner) out.push_back(std::move(meta));
    }
    return out;
}

}  // namespace sorvi::mote
