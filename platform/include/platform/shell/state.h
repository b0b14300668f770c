#pragma once
// Managed state: the process-wide objects (managers, the parsed command line,
// the coordinator, ...) registered once by type and looked up by commands.
//
//   state.manage(std::make_shared<ModelManager>(...));   // first one wins
//   auto models = state.get<ModelManager>();             // throws if absent
//   if (auto c = state.try_get<TranscriptionCoordinator>()) ...
//
// The first registration of a type wins; later ones are refused (false) and
// leave the first in place, and a null pointer is never registered. Safe
// from any thread. When the registry goes, its objects go last registered
// first.
//
// Start-up: a shell that serves pages while its set-up still registers
// objects marks the registry as filling (begin_setup) until the set-up has
// returned (end_setup). A caller that needs the set-up's objects waits for
// that (wait_for_setup, bounded); once the set-up is over, a missing object
// is missing for good. A registry never marked does not make anyone wait.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform::shell {

class ManagedState {
public:
    ManagedState() = default;
    ManagedState(const ManagedState&) = delete;
    ManagedState& operator=(const ManagedState&) = delete;
    // The objects go in the reverse order of their registration: one
    // registered later (which may use an earlier one) goes first.
    ~ManagedState() {
        items_.clear();
        while (!order_.empty()) order_.pop_back();
    }

    template <class T>
    bool manage(std::shared_ptr<T> value) {
        if (!value) return false;
        std::unique_lock lk(mu_);
        auto v = std::static_pointer_cast<void>(std::move(value));
        const bool added = items_.try_emplace(std::type_index(typeid(T)), v).second;
        if (added) order_.push_back(std::move(v));
        return added;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::shared_lock lk(mu_);
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // Throws std::logic_error naming the type when none is registered.
    template <class T>
    std::shared_ptr<T> get() const {
        if (auto v = try_get<T>()) return v;
        throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    }

    template <class T>
    bool has() const {
        return try_get<T>() != nullptr;
    }

    void begin_setup() {
        std::unique_lock lk(mu_);
        filling_ = true;
    }
    void end_setup() {
        {
            std::unique_lock lk(mu_);
            filling_ = false;
        }
        changed_.notify_all();
    }
    bool filling() const {
        std::shared_lock lk(mu_);
        return filling_;
    }

    // Waits (at most `bound`) until the set-up has returned; false on time-out.
    bool wait_for_setup(std::chrono::milliseconds bound) const {
        std::unique_lock lk(mu_);
        return changed_.wait_for(lk, bound, [&] { return !filling_; });
    }

private:
    mutable std::shared_mutex mu_;
    mutable std::condition_variable_any changed_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
    std::vector<std::shared_ptr<void>> order_;  // in the order of registration
    bool filling_ = false;
};

}  // namespace platform::shell
