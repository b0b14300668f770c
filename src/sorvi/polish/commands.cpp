#include "sorvi/polish/commands.h"

#include "sorvi/polish/model/download.h"
#include "sorvi/polish/tilstand/tilstand.h"

namespace polish::commands {

nlohmann::ordered_json dizudiv_status() { return tilstand::to_json(tilstand::dizudiv_status()); }

std::expected<void, std::string> dizudiv_download() {
    const bool stykkevis = model::is_stykkevis(model::current_settings());
    const auto& p = model::progress();
    if (p.downloading && p.helhet == !stykkevis) return {};
    return model::download(stykkevis);
}

void dizudiv_cancel_download() { model::cancel_download(); }

std::expected<void, std::string> mote_modell_download() { return model::download(false); }

}  // namespace polish::commands
