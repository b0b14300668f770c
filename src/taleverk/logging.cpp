#include "taleverk/logging.h"

#include <optional>

#include "platform/base/log.h"
#include "utils/text.h"

namespace taleverk::logging {

void log_callback(std::int32_t level, const char* text, void*) {
    if (text == nullptr) return;
    using L = platform::log::Level;
    std::optional<L> to;
    switch (level) {
        case 1:
        case 5: to = L::info; break;
        case 2: to = L::warn; break;
        case 3: to = L::error; break;
        case 4: to = L::debug; break;
        default: return;
    }
    if (!platform::log::enabled(*to)) return;
    try {
        std::string line = utils::to_valid_utf8(text);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        platform::log::write(*to, "taleverk", line);
    } catch (...) {
        // Nothing may escape into the engine; a record that cannot be made is lost.
    }
}

}  // namespace taleverk::logging
