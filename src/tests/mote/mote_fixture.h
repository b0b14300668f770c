#pragma once
// A meeting data folder of its own, an emitter that keeps what it was sent
// and helpers to write meetings into it.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/events.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mote.h"
#include "temp_dir.h"

namespace mote_test {

class KeptEvents final : public platform::shell::EventEmitter {
public:
    struct Sent {
        std::string name;
        nlohmann::json payload;
    };
    void emit_json(const platform::shell::EventTarget&, std::string_view name, nlohmann::json payload) override {
        std::lock_guard lk(mu);
        sent.push_back({std::string(name), std::move(payload)});
    }
    platform::shell::ListenerId listen_json(std::string, platform::shell::Listener) override { return 0; }
    void unlisten(platform::shell::ListenerId) override {}

    std::vector<Sent> named(std::string_view name) {
        std::lock_guard lk(mu);
        std::vector<Sent> out;
        for (const auto& s : sent)
            if (s.name == name) out.push_back(s);
        return out;
    }
    std::mutex mu;
    std::vector<Sent> sent;
};

// The frames of a WAV file as libsndfile reads its header; 0 when it does not open.
inline std::size_t frames_of(const std::filesystem::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return 0;
    sf_close(f);
    return std::size_t(info.frames);
}

// The samples of a mono WAV file; empty when it does not open.
inline std::vector<short> samples_of(const std::filesystem::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<short> out(std::size_t(info.frames) * std::size_t(std::max(info.channels, 1)));
    out.resize(std::size_t(sf_read_short(f, out.data(), sf_count_t(out.size()))));
    sf_close(f);
    return out;
}

// A 16 kHz mono 16-bit track of the samples.
inline void write_samples(const std::filesystem::path& p, const std::vector<short>& data) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_write_short(f, data.data(), sf_count_t(data.size()));
    sf_close(f);
}

inline sorvi::mote::MoteMeta meeting(std::string id, std::int64_t startet = 1'765'000'000'000) {
    sorvi::mote::MoteMeta m;
    m.id = std::move(id);
    m.tittel = "Møte";
    m.startet = startet;
    m.varighet_s = 12.0;
    m.status = sorvi::mote::Status::i_ko();
    return m;
}

struct MeetingFolder : ::testing::Test {
    test::TempDir tmp{"i34-mote"};
    std::shared_ptr<KeptEvents> events = std::make_shared<KeptEvents>();
    sorvi::mote::MoteApp app;

    void SetUp() override {
        std::filesystem::path data = tmp.path();
        app.data_dir = [data]() -> std::expected<std::filesystem::path, std::string> { return data; };
        app.emitter = events;
        std::filesystem::create_directories(root());
    }
    std::filesystem::path root() const { return sorvi::mote::meetings_root(tmp.path()); }
    std::filesystem::path dir(const std::string& id) const { return root() / id; }
    // A folder with its "meta.json" written as the store writes it.
    std::filesystem::path put(const sorvi::mote::MoteMeta& m) {
        auto d = dir(m.id);
        std::filesystem::create_directories(d);
        EXPECT_TRUE(sorvi::mote::lagring::write_meta(d, m));
        return d;
    }
};

}  // namespace mote_test
