#include "actions/coordinator_body.h"

#include "actions/dictation.h"
#include "app/hooks.h"
#include "platform/base/log.h"
#include "transcription_coordinator/machine.h"
#include "transcription_coordinator/transcription_coordinator.h"
#include "utils/cancel.h"

namespace actions {
namespace {

namespace tc = transcription_coordinator;

class Bridge final : public ::TranscriptionCoordinator {
public:
    explicit Bridge(platform::shell::Shell& shell) : shell_(shell) {}
    void send(tc::KeySourceInput input) override {
        auto c = shell_.state().try_get<tc::TranscriptionCoordinator>();
        if (!c) {
            platform::log::warn(tc::kTarget, "Transcription coordinator channel closed");
            return;
        }
        if (const auto* k = std::get_if<tc::KeyInput>(&input)) {
            tc::Press p;
            p.binding_id = k->binding_id;
            p.source = k->trigger;
            p.hold_threshold = std::chrono::duration_cast<std::chrono::milliseconds>(k->hold_threshold);
            p.double_tap_window = std::chrono::duration_cast<std::chrono::milliseconds>(k->double_tap_window);
            p.pressed = k->pressed;
            p.remote = k->external_request;
            p.activation = k->activation;
            c->send(std::move(p));
        } else if (const auto* g = std::get_if<tc::KeyGesture>(&input)) {
            c->send(tc::FnChord{g->other_key});
        }
    }

private:
    platform::shell::Shell& shell_;
};

}  // namespace

tc::ActionMap action_map(std::function<std::shared_ptr<Dictation>()> road, std::function<void()> cancel_operation) {
    auto transcribe = [road](bool post_process) {
        return tc::Action{[road](const std::string& b, const std::string& s) {
                              if (auto r = road())
                                  r->start(b, s);
                              else
                                  platform::log::info(tc::kTarget,
                                                      "coordinator: press of {} from {} (idle: no dictation in this build)", b, s);
                          },
                          [road, post_process](const std::string& b, const std::string& s) {
                              if (auto r = road()) r->stop(post_process, b, s);
                          }};
    };
    tc::ActionMap map;
    map.emplace("transcribe", transcribe(false));
    map.emplace("transcribe_with_post_process", transcribe(true));
    map.emplace("cancel", tc::Action{[cancel_operation](auto&, auto&) {
                                         if (cancel_operation) cancel_operation();
                                     },
                                     [](auto&, auto&) {}});
    map.emplace("test", tc::Action{[](const std::string& b, const std::string&) {
                                       platform::log::info(kTarget, "Test action start for '{}'", b);
                                   },
                                   [](const std::string& b, const std::string&) {
                                       platform::log::info(kTarget, "Test action stop for '{}'", b);
                                   }});
    return map;
}

tc::TranscriptionCoordinator::Body coordinator_body(platform::shell::Shell& shell) {
    shell.state().manage<::TranscriptionCoordinator>(std::make_shared<Bridge>(shell));
    return [&shell](platform::Receiver<tc::TimedInput> rx) {
        tc::MachinePorts p;
        p.actions = action_map([&shell] { return shell.state().try_get<Dictation>(); },
                               [&shell] { utils::cancel_operation(shell); });
        p.is_recording = [&shell] {
            auto a = shell.state().try_get<managers::audio::AudioRecordingManager>();
            return a && a->is_recording();
        };
        p.cancel_operation = [&shell] { utils::cancel_operation(shell); };
        p.emit_phase = [&shell](tc::RecordingPhase ph) {
            try {
                shell.events().emit("recording-state-event", nlohmann::json{{"phase", tc::phase_value(ph)}});
            } catch (const std::exception& e) {
                platform::log::warn(tc::kTarget, "Failed to emit recording state {}: {}", tc::phase_log_name(ph), e.what());
            }
        };
        tc::Machine machine(std::move(p));
        tc::run_loop(machine, rx, *platform::default_clock());
    };
}

}  // namespace actions
