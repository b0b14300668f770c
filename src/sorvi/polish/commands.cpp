/*
 * Passes the page's commands on to the model and state functions and turns a download error into
 * the text the page shows.
 */
#include "sorvi/polish/commands.h"

#include "sorvi/polish/model/download.h"
#include "sorvi/polish/tilstand/tilstand.h"

namespace polish::commands {

nlohmann::ordered_json dizudiv_status() { return tilstand::to_json(tilstand::dizudiv_status()); }

namespace {
// A failed download answers the page with its short line.
std::expected<void, std::string> for_page(const std::expected<void, user_errors::DownloadError>& r) {
    if (!r) return std::unexpected(model::failure_line(r.error()));
    return {};
}
}  // namespace

std::expected<void, std::string> dizudiv_download() {
    const bool stykkevis = model::is_stykkevis(model::current_settings());
    const auto& p = model::progress();
    // With `stykkevis` false, a running download whose `helhet` is true is the configured one, so
    // the call succeeds at once. A running download for the other chain still goes on to
    // `model::download`.
    if (p.downloading && p.helhet == !stykkevis) return {};
    return for_page(model::download(stykkevis));
}

void dizudiv_cancel_download() { model::cancel_download(); }

std::expected<void, std::string> mote_modell_download() { return for_page(model::download(false)); }

}  // namespace polish::commands
