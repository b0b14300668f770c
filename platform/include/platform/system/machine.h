#pragma once
// Machine facts by name, as the raw bytes of the value: the processor's
// marketing name ("machdep.cpu.brand_string", text) and the installed memory
// ("hw.memsize", an unsigned count of bytes in host byte order).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

class MachineFacts {
public:
    virtual ~MachineFacts() = default;
    // The value's bytes, or none when it cannot be read (or the name is unknown).
    virtual std::optional<std::string> bytes(std::string_view name) const = 0;
};

inline constexpr std::string_view kCpuBrandName = "machdep.cpu.brand_string";
inline constexpr std::string_view kMemorySizeName = "hw.memsize";

// Linux: the brand is the first "model name" line of /proc/cpuinfo, the
// memory the total of sysinfo(2) as 8 bytes.
class LinuxMachineFacts final : public MachineFacts {
public:
    std::optional<std::string> bytes(std::string_view name) const override;
};

// The process-wide real facts.
const MachineFacts& process_machine_facts();

// Test double: raw values by name.
class FakeMachineFacts final : public MachineFacts {
public:
    FakeMachineFacts() = default;
    explicit FakeMachineFacts(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
    std::optional<std::string> bytes(std::string_view name) const override {
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace platform::system
