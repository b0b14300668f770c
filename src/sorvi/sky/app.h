#pragma once
// What cloud transcription needs of the rest of the application, as hooks
// the application run fills in (each has a harmless default when unset).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/device.h"
#include "platform/base/runtime.h"
#include "platform/shell/events_fwd.h"
#include "sorvi/settings/sorvi_settings.h"

namespace sorvi::konto {
class Konto;
}

namespace sorvi::sky {

struct TakeAnswer;

// What the local post-pass gives back for one piece.
struct EtterSky {
    std::string text;
    std::string raw;
    int flag = 0;
    std::string figures;  // the figures block, carried unchanged
};

struct SkyApp {
    // The settings' `sky` record (`paa`, `adresse`).
    std::function<settings::SkySettings()> sky_settings;
    std::shared_ptr<konto::Konto> konto;
    std::shared_ptr<platform::shell::EventEmitter> emitter;
    // Tells the user of a card (its reason: "mikrofon", "nett", ...) while
    // they dictate into another application, which keeps the keyboard focus.
    std::function<void(const std::string& reason)> tell_card;
    // The own-model test: a model loaded in the engine; the selected model
    // id; whether the model manager resolves that model's file.
    std::function<bool()> model_loaded;
    std::function<std::string()> selected_model;
    std::function<bool(const std::string& model_id)> model_path_resolves;
    // The dictation word list, the level value of the current text options
    // ("l1", "l2" or none) and the application category of the dictation.
    std::function<std::vector<std::string>()> dictation_words;
    std::function<std::optional<std::string>()> level_value;
    std::function<int()> app_kind;
    // The local clean-up after a cloud answer; the server's text unchanged
    // when unset.
    std::function<EtterSky(const TakeAnswer& answer, double seconds)> etter_sky;
    // Restarts the meetings that wait for the given reason.
    std::function<void(const std::string& reason)> resume_waiting;
    // Stamps one point of the dictation's latency record.
    std::function<void(int point)> latency_stamp;
    // The microphone permission and the request for it.
    std::function<platform::audio::Permission()> microphone_permission;
    std::function<void()> request_microphone_access;
    // Where the stream's and the drop requests' tasks run (the process's
    // runtime when unset).
    platform::Runtime* runtime = nullptr;
    // The time-out of the stream's opening and bit requests.
    std::chrono::milliseconds stream_timeout{10'000};

    platform::Runtime& rt() const { return runtime ? *runtime : platform::runtime(); }
    settings::SkySettings settings() const { return sky_settings ? sky_settings() : settings::SkySettings{}; }
};

}  // namespace sorvi::sky
