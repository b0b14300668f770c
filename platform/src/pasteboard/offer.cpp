/*
 * Holds offered data as stored strings or behind a lazy provider, and answers for it by name.
 * value() has a branch for each kind of name that names() announces, so the two must change
 * together.
 */
#include "offer.h"

#include <algorithm>

namespace platform::pasteboard {

namespace {
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
}

Offer Offer::of_items(const std::vector<Item>& items) {
    Offer o;
    for (const auto& item : items)
        for (const auto& e : item) {
            // Items are flattened into one: text "a" then text "b" lists the type once, at its
            // first place, with "b" as its data.
            if (!o.data_.count(e.type)) o.types_.push_back(e.type);
            o.data_[e.type] = e.data;
        }
    return o;
}

Offer Offer::lazy(std::vector<std::string> types, std::shared_ptr<LazyProvider> provider) {
    Offer o;
    o.types_ = std::move(types);
    o.provider_ = std::move(provider);
    return o;
}

bool Offer::has(const std::string& type) const { return std::find(types_.begin(), types_.end(), type) != types_.end(); }

std::vector<std::string> Offer::names(TextNames text) const {
    std::vector<std::string> out;
    for (const auto& t : types_) {
        if (t == kTextType) out.insert(out.end(), text.begin(), text.end());
        else out.push_back(t);
    }
    if (has(kConcealedType)) out.emplace_back(kPasswordHint);
    return out;
}

std::optional<std::string> Offer::value(const std::string& name, TextNames text, const Reader& reader) {
    const auto of = [&](const std::string& type) { return provider_ ? provider_->provide(type, reader) : data_[type]; };
    // An exact type comes before the text aliases, so an offer with its own "text/plain" answers
    // with that data, not with kTextType's.
    if (has(name)) return of(name);
    const bool text_name = std::find(text.begin(), text.end(), name) != text.end();
    if ((text_name || name == kTextType) && has(kTextType)) return of(kTextType);
    if (name == kPasswordHint && has(kConcealedType)) return std::string("secret");
    return std::nullopt;
}

}  // namespace platform::pasteboard
