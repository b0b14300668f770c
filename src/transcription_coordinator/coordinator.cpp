/*
 * Joins a channel to one detached thread: start gives the receiving end to the body and keeps the
 * sending end in the handle, where send and stop share it under one mutex.
 */
#include "transcription_coordinator/coordinator.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/panic.h"
#include "platform/base/thread.h"

namespace transcription_coordinator {

std::shared_ptr<TranscriptionCoordinator> TranscriptionCoordinator::start(Body body) {
    auto channel = platform::make_channel<TimedInput>();
    platform::Receiver<TimedInput> rx = std::move(channel.second);
    auto handle = std::make_shared<TranscriptionCoordinator>();
    handle->sender_ = std::move(channel.first);
    try {
        platform::spawn_named("transcription-coordinator", [body = std::move(body), rx = std::move(rx)]() mutable {
            // An exception that left the thread function would end the whole process through
            // std::terminate, so it is caught, reported and logged here.
            try {
                body(std::move(rx));
            } catch (...) {
                platform::report_panic(platform::current_panic_info());
                platform::log::error(kTarget, "Transcription coordinator panicked");
            }
        }).detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::exit(101);
    }
    return handle;
}

void TranscriptionCoordinator::send(CoordinatorInput input) {
    bool sent;
    {
        std::lock_guard lk(mu_);
        sent = sender_.send({std::move(input), platform::default_clock()->now()});
    }
    // Logged after the lock is released, so writing the warning holds up no other sender.
    if (!sent) platform::log::warn(kTarget, "Transcription coordinator channel closed");
}

void TranscriptionCoordinator::stop() {
    std::lock_guard lk(mu_);
    sender_.reset();
}

}  // namespace transcription_coordinator
