#pragma once
// The meeting job's outside parts as doubles, for tests that run a real
// recording through the job: a worker that reads both tracks through the
// job's readers and answers with a fixed text, local minutes that always
// succeed, and the minutes model file on disk.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sorvi/mote/mote.h"
#include "sorvi/mote/steg.h"
#include "sorvi/polish/model/model.h"

namespace mote_test {

struct JobDoubles {
    std::shared_ptr<sorvi::mote::jobb::JobbHooks> hooks = std::make_shared<sorvi::mote::jobb::JobbHooks>();
    std::string text;            // what the worker writes
    std::uint64_t total = 0;     // the length the job gave the worker
    std::uint64_t mixed = 0;     // samples the worker read of the mixed tracks
    int minutes_calls = 0;

    // `words` words of text, one sentence every seven.
    static std::string words(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::string(i % 7 == 6 ? "slutt." : "ord");
        return s;
    }

    // Puts the doubles into `app`, whose data folder is `data`.
    void install(sorvi::mote::MoteApp& app, const std::filesystem::path& data, std::size_t word_count = 150) {
        namespace mw = managers::transcription::meeting;
        text = words(word_count);
        auto model = ::polish::model::dizudiv_model_path(data, sorvi::mote::kMinutesModelFile);
        std::filesystem::create_directories(model.parent_path());
        std::ofstream(model) << "gguf";
        app.jobb = hooks;
        app.llama_server = [] { return std::optional<std::filesystem::path>("/bin/true"); };
        hooks->sky_switch = [] { return std::optional<bool>(false); };
        hooks->local_engine_ready = [] { return true; };
        hooks->run_worker = [this](mw::MeetingAudio audio, std::uint64_t length,
                                   mw::MeetingHooks&) -> std::optional<mw::MeetingOutcome> {
            total = length;
            while (auto block = mw::read_mixed_block(audio)) mixed += block->size();
            mw::MeetingTranscript t;
            t.text = text;
            t.model = "nb-whisper-medium-q5_0";
            t.audio_s = double(length) / 16000.0;
            return mw::MeetingOutcome(t);
        };
        hooks->local_minutes = [this](const ::polish::sidecar::ServerSpec&, const std::function<bool()>&,
                                      std::vector<sorvi::mote::TranskriptLinje>,
                                      const sorvi::mote::referat::MinutesContext&)
            -> std::optional<sorvi::mote::referat::Referat> {
            ++minutes_calls;
            sorvi::mote::referat::Referat r;
            r.sammendrag = "Kort møte.";
            r.logg.kall = 1;
            r.motor = sorvi::mote::referat::Motor::Lokal;
            return r;
        };
    }
};

}  // namespace mote_test
