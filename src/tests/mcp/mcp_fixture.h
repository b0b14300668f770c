#pragma once
// A data folder for the context server: an owner file, local access on,
// meetings with and without minutes, owner markers and a folder list; the
// process's zone set to Europe/Oslo while it lives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "sorvi/eier/eier.h"
#include "sorvi/mcp/tilgang.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/referat/referat.h"
#include "temp_dir.h"

namespace mcp_test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// TZ for the process, and back.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

inline sorvi::mote::referat::Punkt punkt(std::string tekst, std::string hvem = {}) {
    sorvi::mote::referat::Punkt p;
    p.tekst = std::move(tekst);
    p.hvem = std::move(hvem);
    return p;
}

struct DataFolder {
    test::TempDir tmp{"i38-mcp"};
    fs::path data() const { return tmp.path(); }

    DataFolder() {
        EXPECT_TRUE(sorvi::eier::write_owner_state(data(), {"u1", true}));
        set_local(true);
    }
    void set_local(bool on) const {
        sorvi::mcp::McpTilstand t;
        t.lokal = on;
        EXPECT_TRUE(t.save(data()));
    }
    // A meeting of the owner `owner` (none: unmarked), optionally with minutes.
    fs::path meeting(const std::string& id, std::int64_t startet, std::string tittel,
                     const std::optional<std::string>& owner = "u1", std::string deltakere = {},
                     std::optional<std::string> mappe = std::nullopt,
                     const std::optional<sorvi::mote::referat::Referat>& minutes = std::nullopt) const {
        sorvi::mote::MoteMeta m;
        m.id = id;
        m.tittel = std::move(tittel);
        m.startet = startet;
        m.varighet_s = 1800;
        m.status = sorvi::mote::Status::ferdig();
        m.deltakere = std::move(deltakere);
        m.mappe = std::move(mappe);
        auto dir = sorvi::mote::meeting_dir(data(), id).value();
        fs::create_directories(dir);
        EXPECT_TRUE(sorvi::mote::lagring::write_meta(dir, m));
        if (owner) write_text(dir / "eier", *owner + "\n");
        if (minutes) { EXPECT_TRUE(sorvi::mote::referat::save(dir, *minutes)); }
        return dir;
    }
    void folders(std::string_view json) const { write_text(sorvi::mote::meetings_root(data()) / "mapper.json", json); }
};

// 2025-11-13 15:03:00 UTC.
inline constexpr std::int64_t kNov13 = 1'763'046'180'000;
inline constexpr std::int64_t kHour = 3'600'000;

}  // namespace mcp_test
