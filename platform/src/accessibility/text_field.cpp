#include "platform/accessibility/text_field.h"

namespace platform::accessibility {

namespace {

class NoFields final : public TextFields {
public:
    void set_messaging_timeout(std::chrono::milliseconds) override {}
    std::shared_ptr<TextElement> focused_element() override { return nullptr; }
    bool set_app_flag(std::int32_t, std::string_view, bool) override { return false; }
    bool secure_input_enabled() override { return false; }
};

}  // namespace

std::shared_ptr<TextFields> system_text_fields() {
    static auto fields = std::make_shared<NoFields>();
    return fields;
}

}  // namespace platform::accessibility
