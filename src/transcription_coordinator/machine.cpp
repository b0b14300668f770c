/*
 * Decides from key inputs and the time when a take starts, locks, stops or is cancelled. run_loop
 * waits for the next input or a pending tap deadline and feeds handle, which fires due timers,
 * updates the phase, binding, session and remembered press, and ends up with at most one effect of
 * its own. The state changes first and run then carries the effect out through the ports, so a
 * start that did not begin recording has to be rolled back. A stop leads from Recording to
 * Processing, which lasts until PipelineDrained or a reset.
 */
#include "transcription_coordinator/machine.h"

#include <exception>

#include "engine_supervisor/connection.h"
#include "platform/base/log.h"

namespace transcription_coordinator {
namespace {

using settings::ShortcutActivation;
using namespace std::chrono_literals;
namespace log = platform::log;

constexpr auto kDebounce = 30ms;
constexpr auto kLongProcessing = 30s;

std::string held_text(std::chrono::nanoseconds d) { return engine_supervisor::short_duration(d); }

// Clamps to zero when then lies after now, so readings out of order count as no hold at all
// instead of a negative one.
std::chrono::nanoseconds since(Instant now, Instant then) {
    return now > then ? std::chrono::nanoseconds(now - then) : std::chrono::nanoseconds(0);
}

}  // namespace

std::string_view phase_value(RecordingPhase p) {
    switch (p) {
        case RecordingPhase::Started: return "started";
        case RecordingPhase::Locked: return "locked";
        case RecordingPhase::Stopped: return "stopped";
        case RecordingPhase::Cancelled: return "cancelled";
    }
    return "cancelled";
}

std::string_view phase_log_name(RecordingPhase p) {
    switch (p) {
        case RecordingPhase::Started: return "Started";
        case RecordingPhase::Locked: return "Locked";
        case RecordingPhase::Stopped: return "Stopped";
        case RecordingPhase::Cancelled: return "Cancelled";
    }
    return "Cancelled";
}

bool Machine::locked_now() const { return phase_ == CoordinatorPhase::Recording && session_ && session_->locked; }

// The wait for a second tap is the only timer, so outside Recording there is no deadline and
// run_loop can block without a limit.
std::optional<Instant> Machine::next_deadline() const {
    if (phase_ == CoordinatorPhase::Recording && session_ && session_->tap_deadline) return session_->tap_deadline;
    return std::nullopt;
}

// A deadline equal to now is already due. soft_cancel drops the session and its deadline with it,
// which is what ends the loop.
void Machine::fire_timers(Instant now) {
    while (auto due = next_deadline()) {
        if (*due > now) break;
        log::debug(kTarget, "Tap with no second press: cancelling silently");
        run(soft_cancel(false));
    }
}

// Drops the take without processing it. The state is Idle before the effect runs, and the count
// makes handle swallow one later Cancelled input, which could otherwise wipe a session begun in
// the meantime. A remembered press is left alone.
Machine::Effect Machine::soft_cancel(bool mis_press) {
    phase_ = CoordinatorPhase::Idle;
    binding_.clear();
    session_.reset();
    ++suppressed_cancels_;
    return Effect{EffectKind::Cancel, {}, {}, {}, mis_press};
}

// The strings are taken by value because handle passes binding_ itself, which is cleared here
// before the effect is built; a reference would then read an empty name.
std::optional<Machine::Effect> Machine::stop(std::string binding, std::string source, Instant now) {
    phase_ = CoordinatorPhase::Processing;
    processing_since_ = now;
    session_.reset();
    binding_.clear();
    return Effect{EffectKind::Stop, std::move(binding), std::move(source), now};
}

void Machine::handle(const CoordinatorInput& msg, Instant now) {
    // Timers go first, so a tap whose window has run out is cancelled before the new input is
    // judged. With a deadline at 400 ms, a press at 350 ms locks the session, while one at 400 ms
    // finds Idle and starts a new take.
    fire_timers(now);
    const bool was_locked = locked_now();
    std::optional<Effect> effect;
    if (const auto* in = std::get_if<Press>(&msg)) {
        effect = on_press_or_release(*in, now);
    } else if (const auto* c = std::get_if<Cancelled>(&msg)) {
        // Each soft cancel has announced itself already, so its share of Cancelled inputs is used
        // up here without touching the session or the remembered press.
        if (suppressed_cancels_ > 0) {
            --suppressed_cancels_;
            return;
        }
        // Any other cancel also drops the press waiting for the pipeline, so nothing starts by
        // itself after the drain.
        remembered_.reset();
        if (c->recording_was_active) {
            // Processing is kept, because going Idle now would let a new take start before
            // PipelineDrained arrives.
            if (phase_ != CoordinatorPhase::Processing) {
                phase_ = CoordinatorPhase::Idle;
                binding_.clear();
                session_.reset();
            }
            emit(RecordingPhase::Cancelled);
        } else {
            // With no active recording, a Recording phase returns to Idle without an event. During
            // Processing the cancel is announced, but the phase still waits for the drain.
            if (phase_ == CoordinatorPhase::Recording) {
                phase_ = CoordinatorPhase::Idle;
                binding_.clear();
                session_.reset();
            }
            if (phase_ == CoordinatorPhase::Processing) emit(RecordingPhase::Cancelled);
        }
    } else if (std::holds_alternative<PipelineDrained>(msg)) {
        phase_ = CoordinatorPhase::Idle;
        binding_.clear();
        session_.reset();
        if (remembered_) {
            RememberedPress r = std::move(*remembered_);
            remembered_.reset();
            log::debug(kTarget, "Pipeline drained; starting remembered press for '{}'", r.binding_id);
            phase_ = CoordinatorPhase::Recording;
            binding_ = r.binding_id;
            // The session counts from the key press, not from the drain, so a release measures the
            // whole hold. Pressed at 0 ms, drained at 400 ms and released at 500 ms gives 500 ms,
            // which is a stop under a 300 ms threshold.
            session_ = KeySession{r.source, r.remembered_at, r.double_tap_window, r.start_locked, std::nullopt,
                                  std::nullopt, r.activation};
            effect = Effect{EffectKind::Start, r.binding_id, r.source, r.remembered_at};
        }
    } else if (const auto* f = std::get_if<FnChord>(&msg)) {
        if (phase_ == CoordinatorPhase::Recording && session_ &&
            session_->activation == ShortcutActivation::HoldOrDoubleTap && !session_->locked) {
            // A pending tap deadline means the key is already up, so even Space is then a
            // mis-press and not a lock.
            if (f->mis_press || session_->tap_deadline) {
                log::debug(kTarget, "Key with the dictation key held: mis-press, cancelling silently");
                effect = soft_cancel(true);
            } else {
                log::debug(kTarget, "fn+Space: session locked hands-free");
                session_->locked = true;
                session_->locked_at = now;
                session_->tap_deadline.reset();
            }
        }
    } else if (std::holds_alternative<StopRecording>(msg)) {
        if (phase_ == CoordinatorPhase::Recording) {
            // Copied before stop clears the session that owns it.
            std::string source = session_ ? session_->source : std::string();
            effect = stop(binding_, std::move(source), now);
        }
    }
    if (effect) run(*effect);
    // Checked after the effect has run: a take that starts locked reports Started before Locked,
    // and one whose start failed is Idle again and reports no lock.
    if (!was_locked && locked_now()) emit(RecordingPhase::Locked);
}

// Relies on the caller having matched the release to the current binding; outside Recording that
// also guarantees that remembered_ is set and may be dereferenced.
std::optional<Machine::Effect> Machine::on_release_with_hold(const Press& in, Instant now) {
    // A zero threshold makes every PushToTalk release a stop. Otherwise reaching the threshold
    // counts as a hold: with 300 ms, a release at 300 ms stops and one at 299 ms is a tap.
    const std::chrono::nanoseconds threshold =
        in.activation == ShortcutActivation::PushToTalk ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(in.hold_threshold);
    if (phase_ == CoordinatorPhase::Recording) {
        const auto held = session_ ? since(now, session_->started_at) : std::chrono::nanoseconds(0);
        if (!session_ || held >= threshold) return stop(in.binding_id, in.source, now);
        if (session_->activation == ShortcutActivation::HoldOrDoubleTap) {
            // Set only once, so further releases cannot push the deadline back. A release at 100
            // ms with a 300 ms window gives 400 ms, and recording goes on until then.
            if (!session_->tap_deadline) {
                log::debug(kTarget, "Tap ({}) for '{}': waiting for a second press", held_text(held), in.binding_id);
                session_->tap_deadline = now + session_->double_tap_window;
            }
        } else {
            log::debug(kTarget, "Tap ({}) for '{}': recording locked on until the next press", held_text(held),
                       in.binding_id);
            // Here a single tap is enough to lock; handle notices the change and emits Locked.
            session_->locked = true;
        }
        return std::nullopt;
    }
    // Processing, with a remembered press of this binding.
    const auto held = since(now, remembered_->remembered_at);
    // While busy, a short HoldOrDoubleTap press or a finished hold leaves nothing to start. Only a
    // short tap of another activation survives, as a start that is locked from the beginning.
    if (held < threshold && remembered_->activation == ShortcutActivation::HoldOrDoubleTap) {
        log::debug(kTarget, "Tap ({}) for '{}' while busy: forgotten", held_text(held), in.binding_id);
        remembered_.reset();
    } else if (held >= threshold) {
        log::debug(kTarget, "Forgetting remembered press for '{}': released after a {} hold while busy", in.binding_id,
                   held_text(held));
        remembered_.reset();
    } else {
        log::debug(kTarget, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                   held_text(held), in.binding_id);
        remembered_->start_locked = true;
    }
    return std::nullopt;
}

std::optional<Machine::Effect> Machine::on_press_or_release(const Press& in, Instant now) {
    // Once the session or the remembered press is locked, releases no longer count as hold
    // releases and fall through to the phase switch, which starts or stops nothing for them.
    // Without this, releasing the second tap could stop the take it has just locked.
    const bool hold = in.activation != ShortcutActivation::Toggle && !(session_ && session_->locked) &&
                      !(remembered_ && remembered_->start_locked);
    const std::string* current = nullptr;
    if (phase_ == CoordinatorPhase::Recording) current = &binding_;
    if (phase_ == CoordinatorPhase::Processing && remembered_) current = &remembered_->binding_id;

    // 1. A release with hold semantics for the current binding.
    if (!in.pressed && hold && current && *current == in.binding_id) return on_release_with_hold(in, now);

    // 2. Debounce of physical presses.
    if (in.pressed && !in.remote) {
        // Measured from the last accepted press, whatever its binding; a dropped press does not
        // extend the window. Presses at 0, 20 and 35 ms: the second is dropped, the third passes.
        // Remote presses neither wait for the window nor restart it.
        if (last_press_at_ && (now < *last_press_at_ || now - *last_press_at_ < kDebounce)) {
            log::debug(kTarget, "Debounced press for '{}'", in.binding_id);
            return std::nullopt;
        }
        last_press_at_ = now;
    }

    // 3. By phase.
    switch (phase_) {
        case CoordinatorPhase::Idle:
            if (!in.pressed) return std::nullopt;
            phase_ = CoordinatorPhase::Recording;
            binding_ = in.binding_id;
            // Toggle starts out locked, so its release is ignored and the next press of the same
            // binding stops the take.
            session_ = KeySession{in.source,     now,          in.double_tap_window,
                                  in.activation == ShortcutActivation::Toggle, std::nullopt, std::nullopt,
                                  in.activation};
            return Effect{EffectKind::Start, in.binding_id, in.source, now};
        case CoordinatorPhase::Recording: {
            if (!in.pressed) return std::nullopt;
            if (in.binding_id != binding_) {
                log::debug(kTarget, "Ignoring press for '{}': another binding is recording", in.binding_id);
                return std::nullopt;
            }
            if (session_ && session_->activation == ShortcutActivation::HoldOrDoubleTap &&
                in.activation != ShortcutActivation::Toggle) {
                if (session_->tap_deadline && now < *session_->tap_deadline) {
                    log::debug(kTarget, "Double tap: session locked hands-free");
                    session_->locked = true;
                    session_->locked_at = now;
                    session_->tap_deadline.reset();
                    return std::nullopt;
                }
                // Only a lock with a recorded time can be taken back like this. Locked at 350 ms
                // with a 300 ms window, a press at 600 ms cancels, while one at 650 ms goes on to
                // the normal stop below.
                if (session_->locked && session_->locked_at && since(now, *session_->locked_at) < session_->double_tap_window) {
                    log::debug(kTarget, "Press right after locking (triple tap): cancelling");
                    return soft_cancel(false);
                }
            }
            // A press ends the take when it is locked or the input is a Toggle. In an unlocked
            // hold session the release decides, so repeated presses from a held key must do
            // nothing.
            if ((session_ && session_->locked) || (remembered_ && remembered_->start_locked) ||
                in.activation == ShortcutActivation::Toggle)
                return stop(in.binding_id, in.source, now);
            log::debug(kTarget, "Ignoring press for '{}': key is held", in.binding_id);
            return std::nullopt;
        }
        case CoordinatorPhase::Processing:
            if (in.pressed) {
                // This check only logs; the press still goes through the cases below.
                if (processing_since_ && now >= *processing_since_ && now - *processing_since_ >= kLongProcessing)
                    log::warn(kTarget,
                              "Dictation key pressed while the last take has been processing for over {} s; not starting",
                              30);
                // At most one press is kept, and the first one wins over presses of other bindings
                // until it is forgotten, cancelled or started.
                if (!remembered_) {
                    log::debug(kTarget, "Remembering press for '{}': pipeline busy", in.binding_id);
                    remembered_ = RememberedPress{in.binding_id, in.source, now,
                                                  in.activation == ShortcutActivation::Toggle, in.activation,
                                                  in.double_tap_window};
                } else if (remembered_->binding_id != in.binding_id) {
                    log::debug(kTarget, "Ignoring input for '{}': '{}' is already pending", in.binding_id,
                               remembered_->binding_id);
                } else if (in.activation == ShortcutActivation::Toggle || remembered_->start_locked) {
                    log::debug(kTarget, "Forgetting remembered press for '{}'", in.binding_id);
                    remembered_.reset();
                } else {
                    log::debug(kTarget, "Ignoring input for '{}': pipeline busy", in.binding_id);
                }
            } else if (remembered_ && remembered_->binding_id != in.binding_id) {
                log::debug(kTarget, "Ignoring input for '{}': '{}' is already pending", in.binding_id,
                           remembered_->binding_id);
            } else {
                log::debug(kTarget, "Ignoring input for '{}': pipeline busy", in.binding_id);
            }
            return std::nullopt;
    }
    return std::nullopt;
}

void Machine::emit(RecordingPhase p) {
    // Ports may be left unset, and calling an empty std::function throws std::bad_function_call,
    // hence the test before each call.
    if (ports_.emit_phase) ports_.emit_phase(p);
}

// Clears the debounce time and the count of cancels to swallow as well, so the next press and the
// next Cancelled input are both taken in full.
void Machine::reset() {
    phase_ = CoordinatorPhase::Idle;
    binding_.clear();
    session_.reset();
    remembered_.reset();
    last_press_at_.reset();
    processing_since_.reset();
    suppressed_cancels_ = 0;
}

void Machine::run_inner(const Effect& e) {
    switch (e.kind) {
        case EffectKind::Start: {
            if (ports_.stamp_key_down) ports_.stamp_key_down(e.at);
            bool began = false;
            auto it = ports_.actions.find(e.binding_id);
            if (it != ports_.actions.end()) {
                if (it->second.start) it->second.start(e.binding_id, e.source);
                // Whether the start worked is judged by asking is_recording right after it; an
                // unset port counts as not recording.
                began = ports_.is_recording && ports_.is_recording();
                if (began)
                    emit(RecordingPhase::Started);
                else
                    log::debug(kTarget, "Start for '{}' did not begin recording; staying idle", e.binding_id);
            } else {
                log::warn(kTarget, "No action in ACTION_MAP for '{}'", e.binding_id);
            }
            // Undoes the Recording state that was set before the effect ran, so that a later press
            // can start again. The phase and binding test limits this to the session the effect
            // belongs to.
            if (!began && phase_ == CoordinatorPhase::Recording && binding_ == e.binding_id) {
                phase_ = CoordinatorPhase::Idle;
                binding_.clear();
                session_.reset();
            }
            break;
        }
        case EffectKind::Stop: {
            if (ports_.stamp_key_up) ports_.stamp_key_up(e.at);
            auto it = ports_.actions.find(e.binding_id);
            if (it != ports_.actions.end()) {
                if (it->second.stop) it->second.stop(e.binding_id, e.source);
            } else {
                log::warn(kTarget, "No action in ACTION_MAP for '{}'", e.binding_id);
            }
            // Marks the end of recording, not of processing: the phase stays Processing until
            // PipelineDrained.
            emit(RecordingPhase::Stopped);
            break;
        }
        case EffectKind::Cancel:
            log::debug(kTarget, "Soft cancel (mispress: {})", e.mis_press);
            if (ports_.cancel_operation) ports_.cancel_operation();
            emit(RecordingPhase::Cancelled);
            break;
    }
}

// Keeps the coordinator's loop alive when a port throws: the machine returns to Idle, the
// operation is cancelled and Cancelled is emitted.
void Machine::run(const Effect& e) {
    // Indexed by the numeric value of EffectKind, so the order here must follow the enumerators.
    static constexpr std::string_view names[] = {"start", "stop", "cancel"};
    try {
        run_inner(e);
    } catch (...) {
        std::size_t bytes = 0;
        try {
            // Rethrown to tell a std::exception from other types. Only the length of its message
            // is kept, so the text stays out of the log; other types count as 0 bytes.
            throw;
        } catch (const std::exception& x) {
            bytes = std::string_view(x.what()).size();
        } catch (...) {
        }
        log::error(kTarget, "Transcription coordinator: the {} effect panicked ({} byte message withheld); back to idle",
                   names[static_cast<int>(e.kind)], bytes);
        // Comes before the cancel, so the machine is Idle even if cancel_operation throws as well.
        reset();
        try {
            if (ports_.cancel_operation) ports_.cancel_operation();
        } catch (...) {
            log::error(kTarget, "Transcription coordinator: the cancel after a panic panicked too");
        }
        emit(RecordingPhase::Cancelled);
    }
}

// Firing timers at the top of each round serves both paths: a timed-out wait just continues and
// the due tap is cancelled there. Without a deadline the loop blocks until an input arrives.
void run_loop(Machine& machine, platform::Receiver<TimedInput>& rx, platform::Clock& clock) {
    for (;;) {
        machine.fire_timers(clock.now());
        std::optional<TimedInput> in;
        if (auto due = machine.next_deadline()) {
            const auto now = clock.now();
            // The clock has moved on since the timers were checked, so a deadline passed in
            // between gives a zero wait, not a negative one.
            const auto wait = *due > now ? std::chrono::nanoseconds(*due - now) : std::chrono::nanoseconds(0);
            bool timed_out = false;
            in = rx.recv_for(wait, &timed_out);
            if (timed_out) continue;
        } else {
            in = rx.recv();
        }
        // Empty without a timeout means that the channel is closed, which is the normal way out of
        // the loop.
        if (!in) break;
        machine.handle(in->input, clock.now());
    }
    log::debug(kTarget, "Transcription coordinator exited");
}

}  // namespace transcription_coordinator
