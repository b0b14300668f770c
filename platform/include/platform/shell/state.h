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
// from any thread.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace platform::shell {

class ManagedState {
public:
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        if (!value) return false;
        std::unique_lock lk(mu_);
        return items_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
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

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace platform::shell
