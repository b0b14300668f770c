#pragma once
// Chinese script conversion of transcripts: Simplified, Traditional
// (Taiwan) or Traditional (Hong Kong), by the standard OpenCC configurations.
#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace chinese_script {

// The user's choice, in the order of the stored setting.
enum class ChineseScript { AsTranscribed, Simplified, TraditionalTw, TraditionalHk };

enum class LanguageKind { Mandarin, Cantonese, NotChinese };

// "zh" (any region) is Mandarin, "yue" Cantonese; case is ignored.
LanguageKind language_kind(std::string_view code);

class Converter {
public:
    virtual ~Converter() = default;
    virtual std::string convert(std::string_view text) const = 0;
};

// Creates the converter of one configuration file ("s2tw.json", ...).
using Factory = std::function<std::expected<std::unique_ptr<Converter>, std::string>(std::string_view config)>;

// The OpenCC converter of a configuration with its installed dictionaries.
std::expected<std::unique_ptr<Converter>, std::string> open_opencc(std::string_view config);

// One converter per configuration, created on first use and then shared by
// all threads; one that failed to be created stays absent (the text then
// passes unchanged).
class Converters {
public:
    explicit Converters(Factory factory = open_opencc) : factory_(std::move(factory)) {}
    std::string convert(std::string_view text, bool cantonese, ChineseScript script);

private:
    struct Slot {
        std::once_flag once;
        std::unique_ptr<Converter> converter;
    };
    const Converter* get(std::size_t index);

    Factory factory_;
    std::array<Slot, 4> slots_;
};

// Through the process-wide converters.
std::string convert(std::string_view text, bool cantonese, ChineseScript script);

}  // namespace chinese_script
