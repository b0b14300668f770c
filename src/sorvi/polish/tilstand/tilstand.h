#pragma once
// What the page and the log are told about polish: the facts, the state
// line (logged when it changes), the page's status record, the prewarm at
// the start of a recording and the start-up task.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sorvi/polish/model/model.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace polish::tilstand {

struct Facts {
    bool memory_known = false;
    std::uint32_t memory_gb = 0;
    bool server_present = false;
    bool model_on_disk = false;  // the chain's model
    bool downloading = false;
    bool stykkevis = true;
    std::optional<bool> enabled;
    sidecar::Phase phase = sidecar::Phase::Stopped;
};
Facts facts(const model::PolishSettings& s);

// The one-line summary of whether polish can run.
std::string state_line(const Facts& f);
// Builds the line and logs it ("dizudiv {}") when it differs from the last.
void status(const model::PolishSettings& s);

struct DizudivStatus {
    bool enabled = false;
    bool model_downloaded = false;
    std::uint64_t model_bytes = 0;
    bool downloading = false;
    std::uint64_t downloaded_bytes = 0;
    bool server_available = false;
    std::string server;  // the Phase word
    std::string chain;   // "stykkevis" or "helhet"
    // The last download's failure as the page shows it.
    std::optional<std::string> failure{};
    bool operator==(const DizudivStatus&) const = default;
};
// Members in the page's order.
nlohmann::ordered_json to_json(const DizudivStatus& s);

// The bytes a chain's download fetches: its files and, for the whole-text
// chain, the second-hearing model while it is not downloaded.
std::uint64_t needed_bytes(bool stykkevis);

// `sorvi_dizudiv_status`.
DizudivStatus dizudiv_status();

// Starts the server of the configured chain when polish is on (returns at
// once); false when there is nothing to start (polish off, no model or no
// server program).
bool prewarm();

// Once per process: the background download task, on the asynchronous
// runtime. It resumes only a download the user asked for (polish turned on);
// the first start fetches nothing by itself.
void spawn_startup_task();

// Polish was just turned on: starts the chain's download on a task when its
// model is missing and none runs (returns at once).
void download_when_turned_on();

}  // namespace polish::tilstand

namespace polish {
using tilstand::prewarm;
}

namespace polish::tilstand {
// The start-up task's body (45 s on the process clock, then the decision).
void run_background_download();
}  // namespace polish::tilstand
