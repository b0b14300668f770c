#pragma once
// What the program offers on a clipboard, shared by the display servers'
// pasteboards: the types and their data, or a lazy provider asked each
// time. The paste layer's text type stands for each of the display's own
// text names, and a concealed offer also carries the password managers'
// hint.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/pasteboard/pasteboard.h"

namespace platform::pasteboard {

class Offer {
public:
    // The display's names for text, in the order its readers prefer them.
    using TextNames = std::span<const char* const>;

    static Offer of_items(const std::vector<Item>& items);
    static Offer lazy(std::vector<std::string> types, std::shared_ptr<LazyProvider> provider);

    const std::vector<std::string>& types() const { return types_; }
    const std::shared_ptr<LazyProvider>& provider() const { return provider_; }
    // The names to announce: each type, the text type as each text name.
    std::vector<std::string> names(TextNames text) const;
    // What to answer for one name, to this reader; none for a name not offered.
    std::optional<std::string> value(const std::string& name, TextNames text, const Reader& reader);

private:
    bool has(const std::string& type) const;
    std::vector<std::string> types_;
    std::map<std::string, std::string> data_;
    std::shared_ptr<LazyProvider> provider_;
};

}  // namespace platform::pasteboard
