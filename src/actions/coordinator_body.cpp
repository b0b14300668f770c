/*
 * Builds the coordinator's loop and ties its state machine to the running program.
 * coordinator_body returns a function that receives the input channel, fills the machine's ports
 * with lambdas and stays in run_loop. The lambdas look up the recorder and the Dictation in the
 * shell's state when called, so one stored after the loop began is still found. action_map turns
 * binding names into pairs of start and stop actions over that same lookup.
 */
#include "actions/coordinator_body.h"

#include "actions/dictation.h"
#include "app_hooks/hooks.h"
#include "app_hooks/start_gate.h"
#include "managers/audio/recording_manager.h"
#include "platform/base/log.h"
#include "transcription_coordinator/machine.h"
#include "actions/cancel.h"
#include "sorvi/latency/latency.h"

namespace actions {

namespace tc = transcription_coordinator;

tc::ActionMap action_map(std::function<std::shared_ptr<Dictation>()> road, std::function<void()> cancel_operation) {
    // Both transcribe bindings start alike; post_process is bound here and matters only at the
    // stop.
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
    // Acts on the press, and the release does nothing. An empty cancel_operation is accepted.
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

// The returned function keeps a reference to shell, which must therefore outlive the loop.
tc::TranscriptionCoordinator::Body coordinator_body(platform::shell::Shell& shell) {
    return [&shell](platform::Receiver<tc::TimedInput> rx) {
        tc::MachinePorts p;
        // During the start-up a press waits for the road (bounded).
        auto road = [&shell] {
            // Asked first, so the gate plays no part once a Dictation is stored. With no gate, or
            // with an open one, a missing Dictation is final and the press gets null at once.
            if (auto d = shell.state().try_get<Dictation>()) return d;
            auto gate = shell.state().try_get<app::StartGate>();
            if (!gate || gate->is_open()) return std::shared_ptr<Dictation>();
            platform::log::info(tc::kTarget, "coordinator: a press during the start-up waits for the dictation road");
            // Blocks the caller for at most kPressWait. The lookup below is made after a timeout
            // too, as the Dictation may have been stored by then.
            if (!gate->wait_for(app::StartGate::kPressWait))
                platform::log::warn(tc::kTarget, "coordinator: the start-up did not finish within {} s",
                                    app::StartGate::kPressWait.count());
            return shell.state().try_get<Dictation>();
        };
        p.actions = action_map(road, [&shell] { utils::cancel_operation(shell); });
        p.is_recording = [&shell] {
            auto a = shell.state().try_get<managers::audio::RecordingControl>();
            return a && a->is_recording();
        };
        p.cancel_operation = [&shell] { utils::cancel_operation(shell); };
        p.stamp_key_down = [](tc::Instant at) { sorvi::latency::state().note_input(sorvi::latency::InputKind::Start, at); };
        p.stamp_key_up = [](tc::Instant at) { sorvi::latency::state().note_input(sorvi::latency::InputKind::Stop, at); };
        p.emit_phase = [&shell](tc::RecordingPhase ph) {
            // A failed event is only logged, so that the exception does not travel up into the
            // machine.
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
