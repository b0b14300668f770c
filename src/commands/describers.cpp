#include "commands/describers.h"

#include <mutex>

#include "managers/history/describe.h"
#include "managers/model/model_info.h"
#include "settings/describe.h"
#include "sorvi/settings/describe.h"

namespace commands {

void register_describers() {
    static std::once_flag once;
    std::call_once(once, [] {
        using command_frame::add_describer;
        using command_frame::Describe;
        using command_frame::describe_json_value;
#define CATALOGUE_ADD_DESCRIBER(n) add_describer(#n, &describers::n);
        CATALOGUE_DESCRIBERS(CATALOGUE_ADD_DESCRIBER)
#undef CATALOGUE_ADD_DESCRIBER
        add_describer("JsonValue", &describe_json_value);
        add_describer("ShortcutBinding", &Describe<settings::ShortcutBinding>::describe_type);
        add_describer("ShortcutActivation", &Describe<settings::ShortcutActivation>::describe_type);
        add_describer("PostProcessApiFormat", &Describe<settings::PostProcessApiFormat>::describe_type);
        add_describer("VadBackend", &Describe<settings::VadBackend>::describe_type);
        add_describer("ChineseScript", &Describe<settings::ChineseScript>::describe_type);
        add_describer("TranscribeAcceleratorSetting", &Describe<settings::TranscribeAcceleratorSetting>::describe_type);
        add_describer("LogLevel", &Describe<settings::LogLevel>::describe_type);
        add_describer("ModelUnloadTimeout", &Describe<settings::ModelUnloadTimeout>::describe_type);
        add_describer("LLMPrompt", &Describe<settings::LLMPrompt>::describe_type);
        add_describer("AppSettings", &Describe<settings::AppSettings>::describe_type);
        add_describer("SorviSettings", &Describe<sorvi::settings::SorviSettings>::describe_type);
        add_describer("SlikSkriverDu", &Describe<sorvi::text_settings::SlikSkriverDu>::describe_type);
        add_describer("ModelTier", &Describe<sorvi::settings::ModelTier>::describe_type);
        add_describer("Chain", &Describe<sorvi::settings::Chain>::describe_type);
        add_describer("ModelInfo", &Describe<managers::model::ModelInfo>::describe_type);
        add_describer("RetiredModel", &Describe<managers::model::RetiredModel>::describe_type);
        add_describer("HistoryEntry", &Describe<managers::history::HistoryEntry>::describe_type);
        add_describer("PaginatedHistory", &Describe<commands::history::PaginatedHistory>::describe_type);
        add_describer("VokraStats", &Describe<sorvi::stats::VokraStats>::describe_type);
    });
}

}  // namespace commands
