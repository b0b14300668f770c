/*
 * Parses the embedded model list once and answers lookups by id from it, and separately turns raw
 * machine facts into a model tier. Lookups go through product_models(), whose static list lives
 * until the process ends, so the pointers handed out stay usable. For the tier, machine_info()
 * decodes the CPU brand and memory size, and qualifies_for_medium() needs both to pass; a fact
 * that could not be read counts as a failed test and leads to Small.
 */
#include "sorvi/models/models.h"

#include <cstring>
#include <stdexcept>

#include "utils/text.h"

namespace sorvi::models {

std::expected<std::vector<SorviModel>, std::string> parse_product_models(std::string_view text) {
    // With refuse_duplicates a repeated key is a read error, so neither of two values is picked
    // silently.
    auto read = strict_json::read_text<SorviModelList>(text, {.refuse_duplicates = true});
    if (!read) return std::unexpected("catalog/sorvi_models.json is valid: " + read.error().to_string());
    return std::move(read->models);
}

const std::vector<SorviModel>& product_models() {
    // Initialised on the first call. If the parse throws, the static stays uninitialised and the
    // next call tries again.
    static const std::vector<SorviModel> list = [] {
        auto parsed = parse_product_models(bundled_sorvi_models_json());
        if (!parsed) throw std::logic_error(parsed.error());
        return std::move(*parsed);
    }();
    return list;
}

// Returns a pointer into the static list, or null when no id matches; the comparison is exact,
// including case.
const SorviModel* find_product_model(std::string_view id) {
    for (const auto& m : product_models())
        if (m.id == id) return &m;
    return nullptr;
}

std::optional<std::string> marks_of(std::string_view id) {
    const SorviModel* m = find_product_model(id);
    return m ? m->marks : std::nullopt;
}

std::optional<std::string> sysctl_bytes(std::string_view name, const platform::system::MachineFacts& facts) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    auto value = facts.bytes(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Each field is filled on its own, so an unreadable brand still leaves the memory size usable, and
// the reverse.
MachineInfo machine_info(const platform::system::MachineFacts& facts) {
    MachineInfo info;
    if (auto brand = sysctl_bytes(platform::system::kCpuBrandName, facts)) {
        // Trailing NULs go first because is_space does not count them: in "Apple M4 \0" the space
        // could not be trimmed while the NUL stood behind it.
        std::string text = utils::to_valid_utf8(*brand);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        std::string_view t = text;
        while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
        while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
        if (!t.empty()) info.cpu_brand = std::string(t);
    }
    if (auto mem = sysctl_bytes(platform::system::kMemorySizeName, facts)) {
        std::uint64_t bytes = 0;
        // The width of the value decides how it is decoded, in the machine's own byte order. A
        // size other than 8 or 4 bytes leaves memory_gib unset but keeps the brand found above.
        if (mem->size() == 8) {
            std::memcpy(&bytes, mem->data(), 8);
        } else if (mem->size() == 4) {
            std::uint32_t b32 = 0;
            std::memcpy(&b32, mem->data(), 4);
            bytes = b32;
        } else {
            return info;
        }
        // Shifting by 30 divides by 2^30 and rounds down: 17179869184 bytes gives 16, and one byte
        // less gives 15.
        info.memory_gib = static_cast<std::uint32_t>(bytes >> 30);
    }
    return info;
}

std::optional<std::uint32_t> memory_gib() {
    static const std::optional<std::uint32_t> cached = machine_info().memory_gib;
    return cached;
}

namespace {
bool chip_passes(const std::optional<std::string>& brand) {
    if (!brand || brand->size() < 6 || !brand->starts_with("Apple ")) return false;
    std::vector<std::string_view> words;
    std::string_view rest = *brand;
    while (!rest.empty()) {
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && !is_space(rest[n])) ++n;
        if (n) words.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    // A Pro, Max or Ultra word passes whatever the generation, so "Apple M1 Pro" is accepted. This
    // has to run before the generation test, which would reject the 1.
    for (auto w : words)
        if (w == "Pro" || w == "Max" || w == "Ultra") return true;
    // The first word starting with M settles the result: "Apple M3" fails and "Apple M4" passes. A
    // word with anything but digits after the M, apart from one leading plus, fails at once.
    for (auto w : words) {
        if (!w.starts_with('M')) continue;
        std::string_view digits = w.substr(1);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return false;
        std::uint64_t n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after every digit, so n is at most 0xFFFFFFFF before the next multiplication
            // and cannot overflow 64 bits.
            if (n > 0xFFFFFFFFull) return false;
        }
        return n >= 4;
    }
    return false;
}
}  // namespace

bool qualifies_for_medium(const MachineInfo& info) {
    // Since memory is rounded down to whole GiB, "more than 15" means at least 16 full GiB.
    return chip_passes(info.cpu_brand) && info.memory_gib && *info.memory_gib > 15;
}

ModelTier machine_tier(const MachineInfo& info) { return qualifies_for_medium(info) ? ModelTier::Medium : ModelTier::Small; }

}  // namespace sorvi::models
