#pragma once
// The bodies of the page's polish commands. The two downloads block until
// done; the dispatcher runs them as tasks.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace polish::commands {

// `sorvi_dizudiv_status`: the DizudivStatus object.
nlohmann::ordered_json dizudiv_status();
// `sorvi_dizudiv_download`: the configured chain's files; nothing more when
// that chain's download already runs.
std::expected<void, std::string> dizudiv_download();
// `sorvi_dizudiv_cancel_download`.
void dizudiv_cancel_download();
// `sorvi_mote_modell_download`: the whole-text model, which the local
// minutes run.
std::expected<void, std::string> mote_modell_download();

}  // namespace polish::commands
