// The layer's page commands by name: their arguments and answers.
#include <gtest/gtest.h>

#include "commands/input_commands.h"
#include "input_rig.h"
#include "shortcut/orvik_keys.h"

using input_test::Rig;

namespace {

// The rows run in order on one rig, so what a command changes is still in place for the rows after
// it: the key status is asked when "transcribe" is already bound to ctrl+alt+d.
TEST(InputCommands, ArgumentsAndAnswers) {
    Rig rig;
    // Adds the coordinator and audio doubles to the managed state, which the Rig constructor
    // leaves without them.
    rig.manage_neighbours();
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    struct Case {
        const char* name;
        nlohmann::json args;
        const char* answer;  // the JSON text of the result, or the error text
    };
    // Expected JSON has to be written as dump() prints it: no spaces, and keys in alphabetical
    // order, because nlohmann::json sorts object keys. A command that answers with nothing shows
    // as "null".
    const Case cases[] = {
        {"change_binding", {{"id", "transcribe"}},
         "invalid args `binding` for command `change_binding`: command change_binding missing required key binding"},
        {"change_binding", {{"id", "transcribe"}, {"binding", 5}},
         "invalid args `binding` for command `change_binding`: invalid type: expected a string"},
        {"change_binding", {{"id", "transcribe"}, {"binding", "ctrl+alt+d"}},
         R"({"binding":{"current_binding":"ctrl+alt+d","default_binding":"ctrl_right","description":"Converts your speech into text.","id":"transcribe","name":"Transcribe"},"error":null,"success":true})"},
        {"reset_binding", {{"id", "nope"}}, "Binding with id 'nope' not found"},
        {"change_keyboard_implementation_setting", {{"implementation", "orvik_keys"}},
         R"({"reset_bindings":[],"success":true})"},
        {"sorvi_fn_key_status", nlohmann::json::object(), R"({"fn_is_shortcut":false,"needs_hint":false,"usage":null})"},
        {"change_vad_backend_setting", {{"backend", "webrtc"}},
         "invalid args `backend` for command `change_vad_backend_setting`: unknown variant `webrtc`, expected `silero` "
         "or `builtin`"},
        {"change_vad_backend_setting", {{"backend", "silero"}}, "null"},
        {"run_keyboard_diagnostic", {{"durationSecs", -1}},
         "invalid args `durationSecs` for command `run_keyboard_diagnostic`: expected u32"},
        {"stop_orvik_keys_recording", nlohmann::json::object(), "null"},
        {"get_available_accelerators", nlohmann::json::object(),
         R"({"gpu_devices":[],"transcribe":["auto","cpu"]})"},
    };
    const auto& table = commands::input_commands();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = table.find(c.name);
        // Stops the test here, since the next line would otherwise dereference end().
        ASSERT_NE(it, table.end());
        auto r = it->second(rig.app, c.args, "main");
        // Success and failure are compared as plain text. They stay distinguishable because a
        // successful string would be dumped with quotes around it, while an error text has none.
        EXPECT_EQ(r ? r->dump() : r.error(), c.answer);
    }
    // These are only looked up, not called, so the loop proves that the names are registered and
    // nothing about their answers.
    for (const char* name : {"suspend_all_bindings", "resume_all_bindings", "start_orvik_keys_recording",
                             "get_secure_input_status", "sorvi_open_keyboard_settings",
                             "change_post_process_base_url_setting", "initialize_input_simulator", "initialize_shortcuts"})
        EXPECT_TRUE(table.count(name)) << name;
}

}  // namespace
