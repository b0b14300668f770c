#include <array>

#include "sorvi_text/standard_words.h"

namespace sorvi_text::dict {
namespace {
// The forms the text engine relies on; the dictionary owns the full records.
constexpr std::array<std::string_view, 18> kWritten = {
    "KI",      "ChatGPT", "PowerPoint", "OneDrive", "SharePoint", "LinkedIn", "YouTube", "TikTok", "WhatsApp",
    "MacBook", "BankID",  "PowerOffice", "iPhone",  "iPad",       "NAV",      "Google",  "Vipps",  "Altinn"};
}  // namespace

std::span<const std::string_view> standard_written_forms() { return kWritten; }

}  // namespace sorvi_text::dict
