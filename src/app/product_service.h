#pragma once
// The product services of the running program: the update checker and its
// commands, the restart into a new version and the move into the
// applications folder, wired to the shell, the tray and the meetings.
#include <memory>

#include "platform/shell/shell.h"
#include "sorvi/flytt/flytt.h"
#include "sorvi/oppdatering/oppdatering.h"

namespace app {

// The restart's reach into this run (dialog, exit, meetings, model server).
sorvi::oppdatering::RestartHost restart_host(platform::shell::Shell& shell);
// The move's reach into this run.
sorvi::flytt::MoveHost move_host(platform::shell::Shell& shell);

// When the program runs from an install folder: makes the folder's desktop
// entry and its alias start it from there (sorvi::flytt::keep_folder_entry),
// and adds the alias beside the user's entry that starts it
// (sorvi::flytt::add_alias_beside_entry).
void keep_install_entry();

// Creates the run's update checker (once, managed state), hands the tray
// and the application menu its state, and registers the product command
// service. Gives the checker.
std::shared_ptr<sorvi::oppdatering::Checker> start_product_service(platform::shell::Shell& shell);

}  // namespace app
