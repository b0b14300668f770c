#include "platform/input/secure_input.h"

namespace platform::input {
namespace {

class LinuxSecureInput final : public SecureInput {
public:
    bool enabled() const override { return false; }
};

}  // namespace

std::shared_ptr<SecureInput> system_secure_input() {
    static const auto secure = std::make_shared<LinuxSecureInput>();
    return secure;
}

}  // namespace platform::input
