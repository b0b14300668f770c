#pragma once
// For tests: the desktop's settings portal (org.freedesktop.portal.Settings
// of org.freedesktop.portal.Desktop) on a private session bus, scripted: it
// answers Read, ReadOne and ReadAll from the values it is given and sends
// SettingChanged when one changes, as a desktop does when the user switches
// between its light and dark style.
//
//   platform::testing::SettingsPortal portal(desk.bus().address());
//   ASSERT_TRUE(portal.ok()) << portal.error();
//   portal.set_color_scheme(1);   // org.freedesktop.appearance color-scheme: dark
#include <cstdint>
#include <memory>
#include <string>

namespace platform::testing {

class SettingsPortal {
public:
    explicit SettingsPortal(const std::string& bus_address);
    ~SettingsPortal();
    SettingsPortal(const SettingsPortal&) = delete;
    SettingsPortal& operator=(const SettingsPortal&) = delete;

    bool ok() const;
    const std::string& error() const;

    // org.freedesktop.appearance color-scheme: 0 no preference, 1 dark,
    // 2 light; a change is signalled.
    void set_color_scheme(std::uint32_t scheme);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
