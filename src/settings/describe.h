#pragma once
// Descriptions of the application settings record and of its enumerations
// and records for the page's typed bindings.
#include "command_frame/describe.h"
#include "settings/app_settings.h"
#include "settings/enums.h"

namespace catalog {

CATALOG_DESCRIBED_TYPE(settings::ShortcutActivation)
CATALOG_DESCRIBED_TYPE(settings::PostProcessApiFormat)
CATALOG_DESCRIBED_TYPE(settings::VadBackend)
CATALOG_DESCRIBED_TYPE(settings::ChineseScript)
CATALOG_DESCRIBED_TYPE(settings::TranscribeAcceleratorSetting)
CATALOG_DESCRIBED_TYPE(settings::LogLevel)
CATALOG_DESCRIBED_TYPE(settings::ModelUnloadTimeout)
CATALOG_DESCRIBED_TYPE(settings::LLMPrompt)
CATALOG_DESCRIBED_TYPE(settings::ShortcutBinding)

template <>
struct Describe<settings::AppSettings> {
    // Registers AppSettings with its type doc around describe_body.
    static TypeDescription describe_type(TypeRegistry&);
    // The 66 fields; registers every named type they use on the way.
    static TypeDescription describe_body(TypeRegistry&);
};

}  // namespace catalog
