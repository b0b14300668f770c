#pragma once
// The account, the notes and cloud dictation in the running program: the
// process's one account state, the notes' and the cloud's application
// handles, their command services, the polish host, and the product
// start-up's services over them.
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/shell.h"
#include "sorvi/eier/eier.h"
#include "sorvi/konto/konto.h"
#include "sorvi/mote/chat/app.h"
#include "sorvi/mote/mote.h"
#include "sorvi/notat/synk.h"
#include "sorvi/oppstart/start.h"
#include "sorvi/polish/host.h"
#include "sorvi/sky/app.h"
#include "sorvi/sky/klient.h"
#include "sorvi/text/cloud_pass.h"

namespace settings {
class SettingsHost;
}

namespace app {

using platform::shell::Shell;

// Creates the process's account state over the settings' credential store
// (a session-only store without one) and installs it, once; registers the
// notes, cloud and meeting-search command services. Gives the account state.
std::shared_ptr<sorvi::konto::Konto> start_account(Shell& shell);

// The owner of new per-user rows: the signed-in account's user id, none
// when signed out or before the account exists.
std::optional<std::string> current_owner();
// The calendar's cached events that have not ended, as a meeting start reads
// them; none before the account exists or the calendar's first read.
std::optional<std::vector<sorvi::mote::Hendelse>> calendar_events();

// The application handles of the notes (with the sync's emitter) and of
// cloud dictation in this run.
sorvi::notat::synk::SynkApp notes_app(Shell& shell);
sorvi::sky::SkyApp sky_app(Shell& shell);

// The meeting search's and chat's application handle in this run.
sorvi::mote::chat::ChatApp chat_app(Shell& shell);
// The meetings' application handle of this run, and the meeting commands
// registered over it.
sorvi::mote::MoteApp meeting_app(Shell& shell);
void start_meeting_commands(Shell& shell);

// What the owner migration reaches of this run: the word lists, the notes
// of the data folder, its meetings and the history database.
sorvi::eier::OwnerServices owner_services(Shell& shell);

// The local pass over one piece of a cloud answer, with the current text
// settings and the recorded application; the answer's source as the pass's
// mode (recognised speech 1, nothing to keep 2, else 0).
int cloud_pass_mode(sorvi::sky::Kilde kilde);
sorvi::text::PassedText local_cloud_pass(const std::shared_ptr<settings::SettingsHost>& host,
                                         const sorvi::text::CloudText& piece);

// What polish reaches of this run.
polish::PolishHost polish_host(Shell& shell);

// The product start-up's services of this build: the stand-ins, with the
// account's background task, the notes thread, the polish handle and
// start-up task, and the input guards.
sorvi::oppstart::ProductServices product_services();

}  // namespace app
