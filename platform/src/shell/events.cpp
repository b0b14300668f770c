/*
 * Keeps listeners under ids and runs those whose name equals the event's, in the order they were
 * added; one mutex guards the list and the id counter, but is not held while listeners run.
 */
#include "platform/shell/events.h"

#include "platform/base/log.h"
#include "platform/base/panic.h"

namespace platform::shell {

void EventEmitter::log_undecodable(const std::string& name, const char* what) {
    log::warn("platform::shell::events", "event {} has a payload its listener cannot read: {}", name, what);
}

ListenerId ListenerSet::add(std::string name, Listener fn) {
    std::lock_guard lk(mu_);
    const ListenerId id = next_++;
    entries_.push_back({id, std::move(name), std::make_shared<Listener>(std::move(fn))});
    return id;
}

void ListenerSet::remove(ListenerId id) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void ListenerSet::dispatch(std::string_view name, const nlohmann::json& payload) const {
    // Shared pointers keep the callbacks alive once the lock is dropped, so a listener may add or
    // remove entries without deadlock; one removed meanwhile can still run this time.
    std::vector<std::shared_ptr<Listener>> hit;
    {
        std::lock_guard lk(mu_);
        for (const auto& e : entries_)
            if (e.name == name) hit.push_back(e.fn);
    }
    for (const auto& fn : hit) {
        try {
            (*fn)(payload);
        } catch (...) {
            report_panic(current_panic_info());
            log::error("platform::shell::events", "listener of {} panicked", name);
        }
    }
}

}  // namespace platform::shell
