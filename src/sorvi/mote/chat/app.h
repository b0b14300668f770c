#pragma once
// What the meeting search and the meeting chat need of the application:
// the data folder, the account, the cloud settings, the meeting list by
// owner, the folder list, the colleagues' summaries and their refresh. Each
// hook has a default that reads the stored files by their rules (or, for
// the team, gives nothing) when it is unset.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/runtime.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/sky/app.h"

namespace sorvi::mote::chat {

// One of the user's meeting folders ("mapper.json" in "moter").
struct Mappe {
    std::string id;
    std::string navn;
};

// One decision, task or main point of a colleague's summary.
struct TeamPunkt {
    std::string tekst;
    std::string hvem;
    std::string naar;
};

// A colleague's summary in one of the user's team folders.
struct TeamReferat {
    std::string id;  // "team:<author>:<meeting>"
    std::string forfatter;
    std::string tittel;
    std::int64_t startet = 0;
    std::vector<std::string> deltakere;
    std::string sammendrag;
    std::vector<TeamPunkt> beslutninger;
    std::vector<TeamPunkt> oppgaver;
    std::vector<TeamPunkt> hovedpunkter;
};

using Owner = std::optional<std::string>;

struct ChatApp {
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    // The cloud settings (switch and address) and the own-model test.
    sky::SkyApp sky;
    // The signed-in account after the stored session is loaded: its user id
    // and access token; none when signed out.
    struct Identity {
        std::string user_id;
        std::optional<std::string> access_token;
    };
    std::function<std::optional<Identity>()> identity;
    // Blocking: refreshes the access token when it is missing or about to
    // expire, or when it is `rejected`; the outcome is not reported.
    std::function<void(const std::optional<std::string>& rejected)> refresh_token;

    // The meetings of an owner (none: those without an owner), newest first.
    std::function<std::vector<MoteMeta>(const std::filesystem::path& data, const Owner& owner)> meetings_of_owner;
    std::function<std::vector<Mappe>(const std::filesystem::path& data)> list_folders;
    // The colleagues' summaries of the team-folder cache of that owner.
    std::function<std::vector<TeamReferat>(const std::filesystem::path& data, const Owner& owner)> team_summaries;
    // Starts the team-folder refresh; `done` runs when it ends, however.
    std::function<void(std::function<void()> done)> team_refresh;

    std::shared_ptr<platform::Clock> clock;  // the process clock when null
    platform::Runtime* runtime = nullptr;    // the process runtime when null
    std::chrono::seconds team_wait{5};
    // The whole question request's time-out.
    std::chrono::nanoseconds ask_timeout{std::chrono::seconds(85)};

    platform::Clock& clock_ref() const;
    platform::Runtime& rt() const { return runtime ? *runtime : platform::runtime(); }
    Owner owner() const;
};

// The meetings in <data>/moter newest first whose owner marker "eier" holds
// exactly the owner key (trimmed); with no key, those without a non-blank
// marker.
std::vector<MoteMeta> meetings_by_marker(const std::filesystem::path& data, const Owner& owner);
// "mapper.json" in <data>/moter: its folders' ids and names; empty when the
// file is missing or unreadable.
std::vector<Mappe> read_folders(const std::filesystem::path& data);

// The local date of an instant (Unix milliseconds) as "5. mars 2026", or
// with `iso` as "2026-03-05"; empty outside the calendar's range.
std::string local_date(std::int64_t ms, bool iso);

}  // namespace sorvi::mote::chat
