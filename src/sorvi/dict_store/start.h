#pragma once
// The word lists in the running program: their application handle (the
// data folder and the process's account) and what the product start-up
// runs of them.
#include "sorvi/dict_store/commands.h"
#include "sorvi/eier/eier.h"
#include "sorvi/oppstart/start.h"

namespace sorvi::dict_store {

// The data folder of the program and the account of konto::konto().
WordListApp process_word_list_app();
// Publishes the signed-in owner's list at start-up and gives the
// synchronisation threads their runs.
void attach_to_start_up(oppstart::ProductServices& product, const WordListApp& app);
// The owner migration's word-list part: the lock, the file reader and
// writer, the standard list, and the publish of the new owner's lists.
void attach_to_owner_migration(eier::OwnerServices& services, const WordListApp& app);
// The signed-in owner's personal list and cached company list, published.
void publish_active_lists(const WordListApp& app, const std::optional<std::string>& owner);

}  // namespace sorvi::dict_store
