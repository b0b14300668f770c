#pragma once
// Requests of the word lists to the account's back end: the address check
// for NoteSync, the client of that purpose, the "apikey" and bearer
// headers, one time-out for the whole exchange.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "sorvi/dict_store/shared.h"

namespace sorvi::dict_store {

struct BackendReply {
    long status = 0;
    std::string body;
};

// Sends to the account's back end (base address and publishable key from
// its configuration): "server" for an address that does not parse, "nett"
// for one the policy refuses or an exchange that failed or timed out.
std::expected<BackendReply, std::string> send_backend(const WordListApp& app, const std::string& method,
                                                      const std::string& path_and_query,
                                                      std::vector<std::pair<std::string, std::string>> headers,
                                                      std::string body, const std::string& token);

}  // namespace sorvi::dict_store
