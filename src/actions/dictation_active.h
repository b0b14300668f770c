#pragma once
// The dictation-active mark: set by the start action when a dictation starts,
// cleared by the cancel operation.
#include <atomic>

namespace actions {

inline std::atomic<bool> DICTATION_ACTIVE{false};

}  // namespace actions
