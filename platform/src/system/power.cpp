#include "platform/system/power.h"

#include <fstream>
#include <mutex>

namespace platform::system {

namespace {

std::string first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::mutex g_mu;
std::shared_ptr<const PowerSupplies> g_supplies;

}  // namespace

std::expected<bool, std::string> SysfsPowerSupplies::has_system_battery() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(root_, ec);
    if (ec) return std::unexpected(ec.message());
    for (const auto& entry : it) {
        if (first_line(entry.path() / "type") != "Battery") continue;
        if (first_line(entry.path() / "scope") == "Device") continue;
        return true;
    }
    return false;
}

std::shared_ptr<const PowerSupplies> process_power_supplies() {
    std::lock_guard lk(g_mu);
    if (!g_supplies) g_supplies = std::make_shared<SysfsPowerSupplies>();
    return g_supplies;
}

void set_process_power_supplies(std::shared_ptr<const PowerSupplies> supplies) {
    std::lock_guard lk(g_mu);
    g_supplies = std::move(supplies);
}

}  // namespace platform::system
