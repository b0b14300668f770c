#include "sorvi/mote/privat.h"

#include <mutex>

#include "platform/base/log.h"

namespace sorvi::mote::privat {

namespace {
std::mutex g_layer_mu;
std::shared_ptr<platform::FileLayer>& layer_slot() {
    static std::shared_ptr<platform::FileLayer> l = platform::posix_file_layer();
    return l;
}
}  // namespace

void warn_mode_not_changed(const std::expected<void, std::error_code>& outcome) {
    if (outcome) return;
    platform::log::warn(kLogTarget, "personvern: mode not changed ({})", outcome.error().message());
}

void set_file_layer(std::shared_ptr<platform::FileLayer> layer) {
    std::lock_guard lk(g_layer_mu);
    layer_slot() = layer ? std::move(layer) : platform::posix_file_layer();
}

platform::FileLayer* file_layer() {
    std::lock_guard lk(g_layer_mu);
    return layer_slot().get();
}

std::expected<void, platform::FileError> write_private(const std::filesystem::path& path, std::string_view bytes) {
    return platform::write_private_file(path, bytes, file_layer());
}

}  // namespace sorvi::mote::privat
