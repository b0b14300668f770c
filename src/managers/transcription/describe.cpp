// The accelerator records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

command_frame::TypeDescription GpuDeviceOption(command_frame::TypeRegistry& r) {
    return describe_record(r, "GpuDeviceOption", {}, {{"id", "string"}, {"name", "string"}, {"total_vram_mb", "usize"}});
}

// gpu_devices names its element type as text, so GpuDeviceOption here must stay the record name
// given in the function above, or the two descriptions no longer fit together.
command_frame::TypeDescription AvailableAccelerators(command_frame::TypeRegistry& r) {
    return describe_record(r, "AvailableAccelerators", {},
                           {{"transcribe", "string[]"}, {"gpu_devices", "GpuDeviceOption[]"}});
}

}  // namespace commands::describers
