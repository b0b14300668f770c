#pragma once
// The dictation road over the program's real neighbours: the audio
// recording manager, the transcription manager and the history manager as
// the road's ports.
#include <memory>

#include "actions/dictation.h"
#include "managers/audio/audio.h"
#include "managers/history/manager.h"
#include "managers/transcription/transcription_manager.h"

namespace actions {

std::shared_ptr<Recorder> recorder_of(std::shared_ptr<managers::audio::AudioRecordingManager> audio);

// `settings` names the selected model; `models` resolves its file.
std::shared_ptr<Transcriber> transcriber_of(std::shared_ptr<managers::transcription::TranscriptionManager> tm,
                                            std::function<settings::AppSettings()> settings);

// `model` names the speech model that wrote a dictation (stored with its row).
std::shared_ptr<History> history_of(std::shared_ptr<managers::history::HistoryManager> history,
                                    std::function<std::optional<std::string>()> model = {});

}  // namespace actions
