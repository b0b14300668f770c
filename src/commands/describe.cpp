// The records of the model-status and audio commands for the page's typed
// bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

catalog::TypeDescription ModelLoadStatus(catalog::TypeRegistry& r) {
    return describe_record(r, "ModelLoadStatus", {}, {{"is_loaded", "bool"}, {"current_model", "string | null"}});
}

catalog::TypeDescription PermissionAccess(catalog::TypeRegistry& r) {
    return describe_enum(r, "PermissionAccess", {}, {{"allowed"}, {"denied"}, {"unknown"}});
}

catalog::TypeDescription WindowsMicrophonePermissionStatus(catalog::TypeRegistry& r) {
    return describe_record(r, "WindowsMicrophonePermissionStatus", {},
                           {{"supported", "bool"},
                            {"overall_access", "PermissionAccess"},
                            {"device_access", "PermissionAccess"},
                            {"app_access", "PermissionAccess"},
                            {"desktop_app_access", "PermissionAccess"}});
}

catalog::TypeDescription AudioDevice(catalog::TypeRegistry& r) {
    return describe_record(r, "AudioDevice", {}, {{"index", "string"}, {"name", "string"}, {"is_default", "bool"}});
}

catalog::TypeDescription CustomSounds(catalog::TypeRegistry& r) {
    return describe_record(r, "CustomSounds", {}, {{"start", "bool"}, {"stop", "bool"}});
}

}  // namespace commands::describers
