#pragma once
// Managed objects for calls that the command frame refuses before any body
// runs: present by type, with no object behind them.
#include <memory>

#include "managers/audio/commands.h"
#include "managers/history/commands.h"
#include "input/app.h"
#include "managers/history/manager.h"
#include "managers/model/manager.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/transcription_jobs/job_queue.h"
#include "platform/shell/shell.h"

namespace command_states {

template <class T>
std::shared_ptr<T> placeholder() {
    static char byte;
    return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(&byte));
}

// The application's managers (the owners' services are the caller's).
inline void manage_manager_placeholders(platform::shell::ManagedState& st) {
    st.manage(placeholder<input::App>());
    st.manage(placeholder<commands::audio::AudioCommandEnv>());
    st.manage(placeholder<managers::transcription::TranscriptionManager>());
    st.manage(placeholder<managers::model::ModelManager>());
    st.manage(placeholder<managers::history::HistoryManager>());
    st.manage(placeholder<managers::transcription_jobs::JobQueue>());
    st.manage(placeholder<commands::history::FileJob>());
}

}  // namespace command_states
