#pragma once
// The names of the event layer for a header that holds an emitter or
// declares typed events; a file that emits or listens includes
// "platform/shell/events.h".
#include <string_view>

namespace platform::shell {

// A typed event: its name and (by its type) its payload.
template <class Payload>
struct Event {
    std::string_view name;
};

class EventEmitter;

}  // namespace platform::shell
