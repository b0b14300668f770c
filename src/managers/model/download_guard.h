#pragma once
// The per-download state in the manager: the record's flag and the token in
// the token map, taken together and released by the guard.
#include <string>

#include "managers/model/manager.h"

namespace managers::model {

// Holds a download's token and the record's `is_downloading` until it is
// dropped; a disarmed guard leaves both to the caller.
struct DownloadGuard {
    ModelManager& manager;
    std::string id;
    bool armed = true;

    // Takes the id's slot: none when a download of it already runs.
    static std::optional<std::pair<DownloadGuard, platform::CancellationToken>> start(ModelManager& m,
                                                                                       const std::string& id);
    DownloadGuard(ModelManager& m, std::string model_id) : manager(m), id(std::move(model_id)) {}
    DownloadGuard(DownloadGuard&& o) noexcept : manager(o.manager), id(std::move(o.id)), armed(o.armed) { o.armed = false; }
    DownloadGuard& operator=(DownloadGuard&&) = delete;
    ~DownloadGuard();
    void disarm() { armed = false; }
    // Removes the token (after a success, once the record is updated).
    void release_token();
};

}  // namespace managers::model
