#include "platform/system/machine.h"

#include <sys/sysinfo.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace platform::system {

std::optional<std::string> LinuxMachineFacts::bytes(std::string_view name) const {
    if (name == kCpuBrandName) {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("model name")) continue;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            auto value = line.substr(colon + 1);
            if (value.starts_with(' ')) value.erase(0, 1);
            return value;
        }
        return std::nullopt;
    }
    if (name == kMemorySizeName) {
        struct sysinfo info {};
        if (::sysinfo(&info) != 0) return std::nullopt;
        const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
        std::string out(sizeof total, '\0');
        std::memcpy(out.data(), &total, sizeof total);
        return out;
    }
    return std::nullopt;
}

const MachineFacts& process_machine_facts() {
    static const LinuxMachineFacts facts;
    return facts;
}

}  // namespace platform::system
