#pragma once
// Descriptions of the product settings, their sections and the text
// settings' records for the page's typed bindings.
#include "command_frame/describe.h"
#include "sorvi/settings/sorvi_settings.h"
#include "sorvi/text_settings/text_settings.h"

namespace command_frame {

COMMAND_FRAME_DESCRIBED_TYPE(sorvi::text_settings::TextStyle)
COMMAND_FRAME_DESCRIBED_TYPE(sorvi::text_settings::TextLevel)
COMMAND_FRAME_DESCRIBED_TYPE(sorvi::text_settings::CategoryOverride)
COMMAND_FRAME_DESCRIBED_TYPE(sorvi::text_settings::SlikSkriverDu)
template <>
struct Describe<sorvi::text_settings::TextSettings> {
    static TypeDescription describe_body(TypeRegistry&);
};
// Stand-ins for the model catalogue's and the polish's own descriptions.
COMMAND_FRAME_DESCRIBED_TYPE(sorvi::settings::ModelTier)
COMMAND_FRAME_DESCRIBED_TYPE(sorvi::settings::Chain)
template <>
struct Describe<sorvi::settings::SorviSettings> {
    static TypeDescription describe_type(TypeRegistry&);
    static TypeDescription describe_body(TypeRegistry&);
};

}  // namespace command_frame
