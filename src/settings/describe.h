#pragma once
// Descriptions of the application settings record and of its enumerations
// and records for the page's typed bindings.
#include "command_frame/describe.h"
#include "settings/app_settings.h"
#include "settings/enums.h"

namespace command_frame {

COMMAND_FRAME_DESCRIBED_TYPE(settings::ShortcutActivation)
COMMAND_FRAME_DESCRIBED_TYPE(settings::PostProcessApiFormat)
COMMAND_FRAME_DESCRIBED_TYPE(settings::VadBackend)
COMMAND_FRAME_DESCRIBED_TYPE(settings::ChineseScript)
COMMAND_FRAME_DESCRIBED_TYPE(settings::TranscribeAcceleratorSetting)
COMMAND_FRAME_DESCRIBED_TYPE(settings::LogLevel)
COMMAND_FRAME_DESCRIBED_TYPE(settings::ModelUnloadTimeout)
COMMAND_FRAME_DESCRIBED_TYPE(settings::LLMPrompt)
COMMAND_FRAME_DESCRIBED_TYPE(settings::ShortcutBinding)

template <>
struct Describe<settings::AppSettings> {
    // Registers AppSettings with its type doc around describe_body.
    static TypeDescription describe_type(TypeRegistry&);
    // The 66 fields; registers every named type they use on the way.
    static TypeDescription describe_body(TypeRegistry&);
};

}  // namespace command_frame
