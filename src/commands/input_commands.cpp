#include "commands/input_commands.h"

#include "shortcut/input_init.h"
#include "input/json_util.h"
#include "secure_input/secure_input.h"
#include "shortcut/commands.h"
#include "shortcut/recording.h"
#include "sorvi/fn_key/fn_key.h"

namespace commands {
namespace {

using Result = std::expected<nlohmann::json, std::string>;

// A required text argument.
std::expected<std::string, std::string> text_arg(const nlohmann::json& args, const char* name, const char* command) {
    if (!args.is_object() || !args.contains(name))
        return std::unexpected(std::string("invalid args `") + name + "` for command `" + command +
                               "`: command " + command + " missing required key " + name);
    if (!args[name].is_string())
        return std::unexpected(std::string("invalid args `") + name + "` for command `" + command +
                               "`: invalid type: expected a string");
    return args[name].get<std::string>();
}

Result done(const std::expected<void, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
}

Result binding_result(const std::expected<shortcut::BindingResponse, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return input::plain(r->json());
}

}  // namespace

const std::map<std::string, InputCommand>& input_commands() {
    static const std::map<std::string, InputCommand> table{
        {"change_binding",
         [](input::App& app, const nlohmann::json& a, const std::string&) -> Result {
             auto id = text_arg(a, "id", "change_binding");
             if (!id) return std::unexpected(id.error());
             auto binding = text_arg(a, "binding", "change_binding");
             if (!binding) return std::unexpected(binding.error());
             return binding_result(shortcut::change_binding(app, *id, *binding));
         }},
        {"reset_binding",
         [](input::App& app, const nlohmann::json& a, const std::string&) -> Result {
             auto id = text_arg(a, "id", "reset_binding");
             if (!id) return std::unexpected(id.error());
             return binding_result(shortcut::reset_binding(app, *id));
         }},
        {"suspend_all_bindings",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             shortcut::suspend_all_shortcuts(app);
             return nlohmann::json(nullptr);
         }},
        {"resume_all_bindings",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             shortcut::resume_all_shortcuts(app);
             return nlohmann::json(nullptr);
         }},
        {"change_keyboard_implementation_setting",
         [](input::App& app, const nlohmann::json& a, const std::string&) -> Result {
             auto impl = text_arg(a, "implementation", "change_keyboard_implementation_setting");
             if (!impl) return std::unexpected(impl.error());
             auto r = shortcut::change_keyboard_implementation_setting(app, *impl);
             if (!r) return std::unexpected(r.error());
             return input::plain(r->json());
         }},
        {"start_orvik_keys_recording",
         [](input::App& app, const nlohmann::json& a, const std::string& label) -> Result {
             auto id = text_arg(a, "bindingId", "start_orvik_keys_recording");
             if (!id) return std::unexpected(id.error());
             return done(shortcut::start_orvik_keys_recording(app, *id, label));
         }},
        {"stop_orvik_keys_recording",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             shortcut::stop_orvik_keys_recording(app);
             return nlohmann::json(nullptr);
         }},
        {"get_secure_input_status",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             return input::plain(secure_input::imp::get_secure_input_status(app).json());
         }},
        {"run_keyboard_diagnostic",
         [](input::App& app, const nlohmann::json& a, const std::string&) -> Result {
             std::optional<std::uint32_t> secs;
             if (a.is_object() && a.contains("durationSecs") && !a["durationSecs"].is_null()) {
                 if (!a["durationSecs"].is_number_unsigned() || a["durationSecs"].get<std::uint64_t>() > 0xFFFFFFFFu)
                     return std::unexpected(std::string("invalid args `durationSecs` for command "
                                                        "`run_keyboard_diagnostic`: expected u32"));
                 secs = a["durationSecs"].get<std::uint32_t>();
             }
             auto r = secure_input::imp::run_keyboard_diagnostic(app, secs);
             if (!r) return std::unexpected(r.error());
             return input::plain(r->json());
         }},
        {"sorvi_fn_key_status",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             return input::plain(sorvi::fn_key::to_json(sorvi::fn_key::sorvi_fn_key_status(app)));
         }},
        {"sorvi_shortcut_source",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             return input::plain(shortcut::shortcut_source(app).json());
         }},
        {"sorvi_open_keyboard_settings",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             return done(sorvi::fn_key::sorvi_open_keyboard_settings(app));
         }},
        {"change_post_process_base_url_setting",
         [](input::App& app, const nlohmann::json& a, const std::string&) -> Result {
             auto provider = text_arg(a, "providerId", "change_post_process_base_url_setting");
             if (!provider) return std::unexpected(provider.error());
             auto url = text_arg(a, "baseUrl", "change_post_process_base_url_setting");
             if (!url) return std::unexpected(url.error());
             return done(shortcut::change_post_process_base_url_setting(app, *provider, *url));
         }},
        {"get_available_accelerators",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             return input::plain(nlohmann::ordered_json(shortcut::get_available_accelerators(app)));
         }},
        {"change_vad_backend_setting",
         [](input::App& app, const nlohmann::json& a, const std::string&) -> Result {
             auto text = text_arg(a, "backend", "change_vad_backend_setting");
             if (!text) return std::unexpected(text.error());
             settings::VadBackend backend;
             if (*text == "silero") backend = settings::VadBackend::Silero;
             else if (*text == "builtin") backend = settings::VadBackend::Builtin;
             else
                 return std::unexpected("invalid args `backend` for command `change_vad_backend_setting`: unknown "
                                        "variant `" + *text + "`, expected `silero` or `builtin`");
             return done(shortcut::change_vad_backend_setting(app, backend));
         }},
        {"initialize_input_simulator",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             return done(initialize_input_simulator(app));
         }},
        {"initialize_shortcuts",
         [](input::App& app, const nlohmann::json&, const std::string&) -> Result {
             initialize_shortcuts(app);
             return nlohmann::json(nullptr);
         }},
    };
    return table;
}

}  // namespace commands
