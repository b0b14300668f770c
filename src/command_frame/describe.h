#pragma once
// Describe<T>: the describe operations of the types that cross to the page.
// `describe_type` registers T's description on first use and returns a
// reference to it; a record whose body others build has `describe_body`.
#include "command_frame/type_registry.h"

namespace command_frame {

template <class T>
struct Describe;

// Declares Describe<T> with describe_type only.
#define COMMAND_FRAME_DESCRIBED_TYPE(T)                            \
    template <>                                              \
    struct Describe<T> {                                     \
        static TypeDescription describe_type(TypeRegistry&); \
    };

// Registers an externally tagged enumeration of unit variants ({name, doc}
// pairs, in order) under `name` with its type doc.
TypeDescription register_unit_enum(TypeRegistry& registry, std::string_view name, std::string type_doc,
                                   std::vector<std::pair<std::string, std::string>> variants,
                                   std::source_location where = std::source_location::current());

}  // namespace command_frame
