#include "taleverk/logging.h"

#include <optional>

#include "platform/base/log.h"
#include "utils/text.h"

namespace taleverk::logging {

namespace {
thread_local std::string t_last_error;
}  // namespace

std::string last_error_line() { return t_last_error; }
void clear_last_error_line() { t_last_error.clear(); }

void log_callback(std::int32_t level, const char* text, void*) {
    if (text == nullptr) return;
    if (level == 3) {
        try {
            t_last_error = utils::to_valid_utf8(text);
            while (!t_last_error.empty() && t_last_error.back() == '\n') t_last_error.pop_back();
        } catch (...) {
            t_last_error.clear();
        }
    }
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
