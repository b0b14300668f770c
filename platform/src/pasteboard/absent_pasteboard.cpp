/*
 * Stands in for a clipboard where there is none: reads come back empty, and each call that would
 * change the clipboard fails with one message built from the reason given at construction.
 */
#include "platform/pasteboard/pasteboard.h"

namespace platform::pasteboard {
namespace {

class AbsentPasteboard final : public Pasteboard {
public:
    // A reason of "no display" gives the error "no clipboard (no display)".
    explicit AbsentPasteboard(std::string why) : error_("no clipboard (" + std::move(why) + ")") {}
    std::vector<std::vector<std::string>> item_types() override { return {}; }
    std::optional<std::string> data(std::size_t, const std::string&) override { return std::nullopt; }
    std::expected<void, std::string> clear() override { return std::unexpected(error_); }
    std::expected<void, std::string> write(const std::vector<Item>&) override { return std::unexpected(error_); }
    std::expected<long, std::string> declare_lazy(const std::vector<std::string>&,
                                                  std::shared_ptr<LazyProvider>) override {
        return std::unexpected(error_);
    }
    // Constant, so a caller that compares counts never sees a change.
    long change_count() override { return 0; }

private:
    std::string error_;
};

}  // namespace

std::shared_ptr<Pasteboard> absent_pasteboard(std::string why) { return std::make_shared<AbsentPasteboard>(std::move(why)); }

}  // namespace platform::pasteboard
