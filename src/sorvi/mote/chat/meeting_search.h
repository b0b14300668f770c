#pragma once
// The meeting search: the ids of the signed-in user's meetings whose texts
// hold every word of the search, newest first. A plain filter: no scores,
// no stemming; words match inside longer words after lower-casing.
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/mote/chat/app.h"

namespace sorvi::mote::chat {

// Removes every word that the lower-cased text contains (an empty word
// always matches); true when no word is left.
bool remove_found_words(std::vector<std::string_view>& words, std::string_view text);

// The matching meeting ids; an empty or one-character search gives every
// meeting of the owner. Never fails: what cannot be read gives fewer ids.
std::vector<std::string> sorvi_mote_sok(const ChatApp& app, std::string_view sporring);

}  // namespace sorvi::mote::chat
