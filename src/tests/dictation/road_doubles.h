#pragma once
// Doubles of the dictation road's neighbours shared by its tests and its
// benchmark: a recorder that hands over one fixed take, a history that
// stores nothing, settings read through a function, a paste target that
// hands the text to a function, and a coordinator told through one.
#include <atomic>
#include <functional>

#include "actions/dictation.h"

namespace road_test {

class OneTakeRecorder final : public actions::Recorder {
public:
    explicit OneTakeRecorder(std::vector<float> take) : take_(std::move(take)) {}
    std::expected<void, actions::StartError> try_start_recording(const std::string&, std::uint8_t,
                                                                 platform::Sender<audio_toolkit::audio::Ready>) override {
        recording = true;
        return {};
    }
    std::optional<std::vector<float>> stop_recording(const std::string&, std::uint64_t) override {
        recording = false;
        return take_;
    }
    bool is_recording() const override { return recording; }
    std::uint64_t cancel_generation() const override { return 0; }
    std::uint64_t recording_generation() const override { return 0; }
    void advance_recording_generation() override {}
    bool last_capture_all_zero() const override { return false; }
    void preload_vad() override {}
    void apply_mute() override {}
    void remove_mute() override {}
    std::atomic<bool> recording{false};

private:
    std::vector<float> take_;
};

class NoHistory final : public actions::History {
public:
    explicit NoHistory(std::filesystem::path d) : dir(std::move(d)) {}
    std::filesystem::path recordings_dir() override { return dir; }
    std::expected<std::int64_t, std::string> record_dictation(const actions::DictationRow&) override { return 1; }
    std::optional<std::string> keep_failed_audio(const std::string&, std::shared_ptr<const std::vector<float>>,
                                                 bool) override {
        return std::nullopt;
    }
    std::filesystem::path dir;
};

class SettingsOf final : public actions::SettingsSource {
public:
    explicit SettingsOf(std::function<settings::AppSettings()> read) : read_(std::move(read)) {}
    settings::AppSettings app() override { return read_(); }

private:
    std::function<settings::AppSettings()> read_;
};

// Every paste succeeds; a copy does nothing.
class PasteInto final : public clipboard::PasteTarget {
public:
    explicit PasteInto(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
    std::expected<clipboard::PasteDone, clipboard::PasteError> paste(const std::string& text) override {
        sink_(text);
        return {};
    }
    std::optional<std::string> copy(const std::string&) override { return std::nullopt; }

private:
    std::function<void(const std::string&)> sink_;
};

class DrainedInto final : public actions::Coordinator {
public:
    explicit DrainedInto(std::function<void()> drained) : drained_(std::move(drained)) {}
    void pipeline_drained() override { drained_(); }

private:
    std::function<void()> drained_;
};

}  // namespace road_test
