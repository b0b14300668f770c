#pragma once
// The process's budget of open descriptors.
#include <cstddef>
#include <cstdint>

namespace platform::system {

// Raises the soft limit of open descriptors to the hard limit (a desktop
// session often starts programs at 1,024 of a far higher hard limit) and
// gives the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// How many descriptors a server may hold for its peers: the soft limit less
// a reserve kept for the program's own files (recordings, the database,
// logs, pipes to its workers), never below `floor`.
std::size_t peer_descriptor_budget(std::size_t floor = 64);

}  // namespace platform::system
