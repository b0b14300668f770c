// The records of the model-status and audio commands for the page's typed
// bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

command_frame::TypeDescription ModelLoadStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "ModelLoadStatus", {}, {{"is_loaded", "bool"}, {"current_model", "string | null"}});
}

command_frame::TypeDescription PermissionAccess(command_frame::TypeRegistry& r) {
    return describe_enum(r, "PermissionAccess", {}, {{"allowed"}, {"denied"}, {"unknown"}});
}

command_frame::TypeDescription WindowsMicrophonePermissionStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "WindowsMicrophonePermissionStatus", {},
                           {{"supported", "bool"},
                            {"overall_access", "PermissionAccess"},
                            {"device_access", "PermissionAccess"},
                            {"app_access", "PermissionAccess"},
                            {"desktop_app_access", "PermissionAccess"}});
}

command_frame::TypeDescription AudioDevice(command_frame::TypeRegistry& r) {
    return describe_record(r, "AudioDevice", {}, {{"index", "string"}, {"name", "string"}, {"is_default", "bool"}});
}

command_frame::TypeDescription CustomSounds(command_frame::TypeRegistry& r) {
    return describe_record(r, "CustomSounds", {}, {{"start", "bool"}, {"stop", "bool"}});
}

}  // namespace commands::describers
