// Presses a button (or check box) through the accessibility bus, as a user
// clicks it: `atspi_press PROGRAM LABEL` finds the push button or check box
// of that label in the windows of the program of that accessible name and
// does its first action. Exits 0 once done; 1 while there is no such
// control or it is insensitive (the caller asks again).
#include <atspi/atspi.h>

#include <cstring>
#include <string>

namespace {

bool press(AtspiAccessible* a, const std::string& label, int depth) {
    if (depth > 24) return false;
    const AtspiRole role = atspi_accessible_get_role(a, nullptr);
    if (role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_TOGGLE_BUTTON) {
        gchar* name = atspi_accessible_get_name(a, nullptr);
        const std::string n = name ? name : "";
        g_free(name);
        // GTK 4 names a button by its mnemonic and its label ("_Share Share").
        if (n == label || n.ends_with(" " + label)) {
            AtspiStateSet* states = atspi_accessible_get_state_set(a);
            const bool sensitive = states && atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
            if (states) g_object_unref(states);
            AtspiAction* action = sensitive ? atspi_accessible_get_action_iface(a) : nullptr;
            const bool done = action && atspi_action_do_action(action, 0, nullptr);
            if (action) g_object_unref(action);
            return done;
        }
    }
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!child) continue;
        const bool done = press(child, label, depth + 1);
        g_object_unref(child);
        if (done) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (atspi_init() < 0) return 3;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    bool done = false;
    const int n = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    for (int i = 0; i < n && !done; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        gchar* name = atspi_accessible_get_name(app, nullptr);
        const bool ours = name && std::strcmp(name, argv[1]) == 0;
        g_free(name);
        done = ours && press(app, argv[2], 0);
        g_object_unref(app);
    }
    return done ? 0 : 1;
}
