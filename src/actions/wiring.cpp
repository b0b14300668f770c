#include "actions/wiring.h"

#include <cstdlib>

#include "managers/transcription/hearing/hearing.h"
#include "platform/base/log.h"
#include "sorvi/privacy_settings/keep_failed_audio.h"
#include "utils/env_flag.h"

namespace actions {
namespace {

namespace log = platform::log;

class AudioRecorder final : public Recorder {
public:
    explicit AudioRecorder(std::shared_ptr<managers::audio::AudioRecordingManager> a) : a_(std::move(a)) {}
    std::expected<void, StartError> try_start_recording(const std::string& binding_id, std::uint8_t vad_mode,
                                                        platform::Sender<audio_toolkit::audio::Ready> ready) override {
        auto r = a_->try_start_recording(binding_id, vad_mode, std::move(ready));
        if (r) return {};
        StartError e{r.error().display(), StartError::Kind::Other};
        if (r.error().capture) {
            using K = orvik_recorder::capture::RecorderErrorKind;
            if (r.error().capture->kind == K::PermissionDenied) e.kind = StartError::Kind::PermissionDenied;
            if (r.error().capture->kind == K::DeviceUnavailable) e.kind = StartError::Kind::NoInputDevice;
        }
        return std::unexpected(std::move(e));
    }
    std::optional<std::vector<float>> stop_recording(const std::string& binding_id, std::uint64_t observed) override {
        return a_->stop_recording(binding_id, observed);
    }
    bool is_recording() const override { return a_->is_recording(); }
    std::uint64_t cancel_generation() const override { return a_->cancel_generation(); }
    std::uint64_t recording_generation() const override { return a_->recording_generation(); }
    void advance_recording_generation() override { a_->advance_recording_generation(); }
    bool last_capture_all_zero() const override { return a_->last_capture_all_zero(); }
    void preload_vad() override {
        if (auto r = a_->preload_vad(); !r) log::debug(kTarget, "VAD pre-load failed: {}", r.error().display());
    }
    void apply_mute() override { a_->apply_mute(); }
    void remove_mute() override { a_->remove_mute(); }

private:
    std::shared_ptr<managers::audio::AudioRecordingManager> a_;
};

class ManagerTranscriber final : public Transcriber {
public:
    ManagerTranscriber(std::shared_ptr<managers::transcription::TranscriptionManager> tm,
                       std::function<settings::AppSettings()> settings)
        : tm_(std::move(tm)), settings_(std::move(settings)) {}

    bool local_model_ready() override {
        if (tm_->model_is_loaded()) return true;
        const auto id = settings_().selected_model;
        return !id.empty() && tm_->models().get_model_path(id).has_value();
    }
    void initiate_model_load() override { tm_->initiate_model_load(); }
    std::expected<void, std::string> check_model_file() override {
        if (tm_->model_is_loaded()) return {};
        auto p = tm_->models().get_model_path(settings_().selected_model);
        if (!p) return std::unexpected(p.error());
        return {};
    }
    std::optional<bool> selected_model_streams() override {
        auto info = tm_->models().get_model_info(settings_().selected_model);
        if (!info) return std::nullopt;
        return info->supports_streaming;
    }
    std::expected<managers::transcription::TranscriptionResult, std::string> transcribe_take(
        std::vector<float> samples) override {
        const auto start = tm_->clock().now();
        const auto late = utils::env_text("SORVI_HOERING_ETTER");
        const bool after = late && *late == "1";
        if (!after) tm_->spawn_hearing(start, samples);
        // The live worker's answer: its ready text, the error that stopped
        // it, or nothing (the take is decoded whole).
        std::optional<managers::transcription::RawTranscription> handover;
        if (auto outcome = tm_->finish_live_stream(samples.size())) {
            using Outcome = managers::transcription::LiveOutcome;
            if (auto* done = std::get_if<Outcome::Transcribed>(&outcome->value)) handover = std::move(done->raw);
            if (auto* stopped = std::get_if<Outcome::Stopped>(&outcome->value))
                return std::unexpected(managers::transcription::error_text(stopped->error));
        }
        if (after) tm_->spawn_hearing(start, samples);
        auto r = tm_->transcribe(start, std::move(samples), std::move(handover));
        if (!r) return std::unexpected(managers::transcription::error_text(r.error()));
        return std::move(*r);
    }
    void start_stream() override { tm_->start_stream(); }
    bool stream_active() override { return tm_->stream_ready.load(); }
    void clear_pending_hearing() override { managers::transcription::hearing::clear_pending_hearing(); }
    void stop_live_stream() override { tm_->stop_live_stream(); }
    void unload_if_immediate(std::string_view reason) override { tm_->unload_if_immediate(reason); }

private:
    std::shared_ptr<managers::transcription::TranscriptionManager> tm_;
    std::function<settings::AppSettings()> settings_;
};

class ManagerHistory final : public History {
public:
    ManagerHistory(std::shared_ptr<managers::history::HistoryManager> h, std::function<std::optional<std::string>()> model)
        : h_(std::move(h)), model_(std::move(model)) {}
    std::filesystem::path recordings_dir() override { return h_->recordings_dir(); }
    std::expected<std::int64_t, std::string> record_dictation(const DictationRow& row) override {
        managers::history::DictationFacts facts;
        facts.audio_ms = row.duration_ms;
        if (model_) facts.model = model_();
        facts.polish_skipped = row.polish_skipped;
        if (row.stats)
            facts.counts = managers::history::CleanupCounts{row.stats->fillers_removed, row.stats->restarts_fixed,
                                                            row.stats->dictionary_hits, row.stats->line_breaks};
        auto r = h_->record_dictation(row.file_name, row.text, row.post_process_requested, row.post_processed_text,
                                      row.post_process_prompt, facts);
        if (!r) return std::unexpected(r.error().message);
        return r->id;
    }
    void note_not_pasted(std::int64_t entry_id, bool on_clipboard) override {
        if (auto r = h_->note_not_pasted(entry_id, on_clipboard); !r)
            log::error(kTarget, "Could not note the failed paste on history entry {}: {}", entry_id,
                       r.error().message);
    }
    void note_typed_partly(std::int64_t entry_id, const std::string& not_typed) override {
        if (auto r = h_->note_typed_partly(entry_id, not_typed); !r)
            log::error(kTarget, "Could not note the part not typed on history entry {}: {}", entry_id,
                       r.error().message);
    }
    void note_typed_instead(std::int64_t entry_id) override {
        if (auto r = h_->note_paste_result(entry_id, managers::history::kTypedInstead); !r)
            log::error(kTarget, "Could not note the typed paste on history entry {}: {}", entry_id, r.error().message);
    }
    std::optional<std::string> keep_failed_audio(const std::string& file_name,
                                                 std::shared_ptr<const std::vector<float>> samples,
                                                 bool wav_exists) override {
        return sorvi::privacy_settings::keep_failed_audio(h_->recordings_dir(), file_name, std::move(samples),
                                                          wav_exists);
    }

private:
    std::shared_ptr<managers::history::HistoryManager> h_;
    std::function<std::optional<std::string>()> model_;
};

}  // namespace

std::shared_ptr<Recorder> recorder_of(std::shared_ptr<managers::audio::AudioRecordingManager> audio) {
    return std::make_shared<AudioRecorder>(std::move(audio));
}

std::shared_ptr<Transcriber> transcriber_of(std::shared_ptr<managers::transcription::TranscriptionManager> tm,
                                            std::function<settings::AppSettings()> settings) {
    return std::make_shared<ManagerTranscriber>(std::move(tm), std::move(settings));
}

std::shared_ptr<History> history_of(std::shared_ptr<managers::history::HistoryManager> history,
                                    std::function<std::optional<std::string>()> model) {
    return std::make_shared<ManagerHistory>(std::move(history), std::move(model));
}

}  // namespace actions
