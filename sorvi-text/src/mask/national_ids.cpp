#include "sorvi_text/mask.h"
#include "sorvi_text/numbers/render.h"
#include "sorvi_text/pattern.h"

namespace sorvi_text {
namespace {
// Six digits, at most one space, no-break space or hyphen, five digits.
const LazyPattern NATIONAL_ID("\\b(\\d{6})[ \u00a0\\-]?(\\d{5})\\b");
}  // namespace

std::string mask_national_ids(std::string_view text) {
    return NATIONAL_ID->replace_all(text, [](const Captures& m) {
        const std::string digits = std::string(m[1]) + std::string(m[2]);
        return is_valid_national_id(digits) ? std::string("•••••••••••") : std::string(m[0]);
    });
}

}  // namespace sorvi_text
