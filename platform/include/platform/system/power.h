#pragma once
// Whether the machine runs on a battery of its own (a laptop). Linux reads
// the power-supply class folder: a supply whose "type" is "Battery" and
// whose "scope" is not "Device" (a mouse's or headset's battery) is the
// system's. A folder that cannot be read gives the system's error text.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::system {

class PowerSupplies {
public:
    virtual ~PowerSupplies() = default;
    virtual std::expected<bool, std::string> has_system_battery() const = 0;
};

class SysfsPowerSupplies final : public PowerSupplies {
public:
    explicit SysfsPowerSupplies(std::filesystem::path root = "/sys/class/power_supply") : root_(std::move(root)) {}
    std::expected<bool, std::string> has_system_battery() const override;

private:
    std::filesystem::path root_;
};

// Test double: a fixed answer.
class FakePowerSupplies final : public PowerSupplies {
public:
    explicit FakePowerSupplies(std::expected<bool, std::string> answer) : answer_(std::move(answer)) {}
    std::expected<bool, std::string> has_system_battery() const override { return answer_; }

private:
    std::expected<bool, std::string> answer_;
};

// The process's supplies (the system's unless a test replaced them).
std::shared_ptr<const PowerSupplies> process_power_supplies();
void set_process_power_supplies(std::shared_ptr<const PowerSupplies> supplies);

}  // namespace platform::system
