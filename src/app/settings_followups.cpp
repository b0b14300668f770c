#include "app/settings_followups.h"

#include "app/mote_app.h"
#include "managers/history/database.h"
#include "managers/history/manager.h"
#include "overlay/overlay.h"
#include "platform/base/log.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mote.h"
#include "sorvi/settings/patch_command.h"

namespace app {
namespace {

namespace ss = sorvi::settings;
using platform::shell::Shell;

class Pill final : public ss::PillOverlay {
public:
    explicit Pill(Shell& shell) : shell_(shell) {}
    void apply_pill_settings() override { overlay::apply_pill_settings(shell_); }

private:
    Shell& shell_;
};

class HistoryConnection final : public ss::HistoryConnection {
public:
    explicit HistoryConnection(managers::history::Connection c) : c_(std::move(c)) {}
    void vacuum_after_clear() override { (void)managers::history::vacuum_after_clear(c_); }

private:
    managers::history::Connection c_;
};

class History final : public ss::HistoryManager {
public:
    explicit History(std::shared_ptr<managers::history::HistoryManager> h) : h_(std::move(h)) {}
    std::expected<void, std::string> cleanup_old_entries() override {
        auto r = h_->cleanup_old_entries();
        if (!r) return std::unexpected(r.error().message);
        return {};
    }
    std::expected<std::unique_ptr<ss::HistoryConnection>, std::string> get_connection() override {
        auto c = h_->connect();
        if (!c) return std::unexpected(c.error().message);
        return std::make_unique<HistoryConnection>(std::move(*c));
    }

private:
    std::shared_ptr<managers::history::HistoryManager> h_;
};

ss::Vei vei(sorvi::mote::Vei v) { return v == sorvi::mote::Vei::sky ? ss::Vei::Sky : ss::Vei::Lokal; }

ss::MoteStatus status(sorvi::mote::Steg s) {
    using sorvi::mote::Steg;
    return s == Steg::venter ? ss::MoteStatus::Venter : s == Steg::i_ko ? ss::MoteStatus::IKo : ss::MoteStatus::Other;
}

class Meetings final : public ss::MeetingStore {
public:
    explicit Meetings(MeetingHandle handle) : handle_(std::move(handle)) {}
    std::expected<std::vector<ss::MoteMeta>, std::string> list_meetings() override {
        auto app = handle_();
        if (!app) return std::unexpected(std::string("ingen_mappe"));
        auto data = sorvi::mote::data_dir(*app);
        if (!data) return std::unexpected(data.error());
        std::vector<ss::MoteMeta> out;
        for (const auto& m : sorvi::mote::list_meetings(*data))
            out.push_back({m.id, status(m.status.steg), vei(m.tale_vei), vei(m.referat_vei)});
        return out;
    }
    // Only the status moves; the rest of the record is read again from disk.
    void update_meta(const ss::MoteMeta& meta) override {
        auto app = handle_();
        if (!app) return;
        auto data = sorvi::mote::data_dir(*app);
        if (!data) return;
        const auto dir = sorvi::mote::meeting_dir(*data, meta.id);
        if (!dir) return;
        auto record = sorvi::mote::lagring::read_meta(*dir);
        if (!record) return;
        if (meta.status == ss::MoteStatus::IKo) record->status = sorvi::mote::Status::i_ko();
        sorvi::mote::jobb::update_meta(*app, *record);
    }

private:
    MeetingHandle handle_;
};

}  // namespace

std::shared_ptr<sorvi::settings::MeetingStore> meeting_store_over(MeetingHandle handle) {
    return std::make_shared<Meetings>(std::move(handle));
}

void register_settings_followups(Shell& shell) {
    auto& st = shell.state();
    if (auto h = st.try_get<managers::history::HistoryManager>(); h && !st.has<ss::HistoryManager>())
        st.manage<ss::HistoryManager>(std::make_shared<History>(h));
    if (!st.has<ss::PillOverlay>()) st.manage<ss::PillOverlay>(std::make_shared<Pill>(shell));
    if (!st.has<ss::MeetingStore>()) st.manage<ss::MeetingStore>(meeting_store_over(mote_app));
}

}  // namespace app
