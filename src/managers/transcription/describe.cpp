// The accelerator records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

catalog::TypeDescription GpuDeviceOption(catalog::TypeRegistry& r) {
    return describe_record(r, "GpuDeviceOption", {}, {{"id", "string"}, {"name", "string"}, {"total_vram_mb", "usize"}});
}

catalog::TypeDescription AvailableAccelerators(catalog::TypeRegistry& r) {
    return describe_record(r, "AvailableAccelerators", {},
                           {{"transcribe", "string[]"}, {"gpu_devices", "GpuDeviceOption[]"}});
}

}  // namespace commands::describers
