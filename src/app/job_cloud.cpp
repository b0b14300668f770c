#include "app/job_cloud.h"

#include <mutex>

#include "app/sorvi_services.h"
#include "sorvi/konto/konto.h"
#include "sorvi/sky/sky.h"
#include "sorvi_text/unicode.h"

namespace app {

namespace {

namespace jobs = managers::transcription_jobs;
namespace sky = sorvi::sky;

class SkyJobCloud final : public jobs::JobCloud {
public:
    SkyJobCloud(sky::SkyApp app, std::shared_ptr<settings::SettingsHost> settings)
        : app_(std::move(app)), settings_(std::move(settings)) {}

    void fresh_access_token() override {
        // The account may start after the queue.
        auto konto = app_.konto ? app_.konto : sorvi::konto::konto();
        std::optional<std::string> token = sky::take_token(konto.get());
        std::lock_guard lk(mu_);
        token_ = std::move(token);
    }

    std::expected<void, std::string> connect() override {
        auto url = sky::klient::dictation_url(app_.settings().adresse);
        if (!url) return std::unexpected(sky::SkyFeil::of(sky::SkyFeil::Kind::Adresse).kode());
        std::lock_guard lk(mu_);
        const std::string token = token_ ? std::string(sorvi_text::trim(*token_)) : std::string();
        if (token.empty()) return std::unexpected(sky::SkyFeil::of(sky::SkyFeil::Kind::IngenKonto).kode());
        klient_ = sky::SkyKlient{};
        klient_->endpoint = *url;
        klient_->token = token;
        ordliste_ = sky::ordliste_header(app_.dictation_words ? app_.dictation_words() : std::vector<std::string>{});
        niva_ = app_.level_value ? app_.level_value() : std::nullopt;
        return {};
    }

    std::vector<std::vector<float>> split_long_take(const std::vector<float>& samples) override {
        std::vector<std::vector<float>> out;
        for (auto [b, e] : sky::split_long_take(samples))
            out.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(b), samples.begin() + static_cast<std::ptrdiff_t>(e));
        return out;
    }

    std::expected<jobs::CloudPiece, std::string> transcribe_piece(const std::vector<float>& piece) override {
        std::unique_lock lk(mu_);
        if (!klient_) return std::unexpected(sky::SkyFeil::of(sky::SkyFeil::Kind::IngenKonto).kode());
        const sky::SkyKlient k = *klient_;
        const auto ordliste = ordliste_, niva = niva_;
        lk.unlock();
        auto r = sky::upload_piece(k, sky::wav_bytes(piece), ordliste, niva,
                                   sky::request_timeout(static_cast<double>(piece.size()) / 16000.0));
        if (!r) return std::unexpected(r.error().kode());
        lk.lock();
        last_ = *r;
        return jobs::CloudPiece{r->text, cloud_pass_mode(r->kilde)};
    }

    // The queue hands back only the text and kind; the recognised speech of
    // a "horsel" answer is the last piece's when the text is that piece's.
    std::string after_cloud(const std::string& text, int kind) override {
        std::optional<std::string> heard;
        {
            std::lock_guard lk(mu_);
            if (last_ && last_->text == text) heard = last_->horsel;
        }
        return local_cloud_pass(settings_, {text, heard, kind}).text;
    }

private:
    sky::SkyApp app_;
    std::shared_ptr<settings::SettingsHost> settings_;
    std::mutex mu_;
    std::optional<std::string> token_;
    std::optional<sky::SkyKlient> klient_;
    std::optional<std::string> ordliste_, niva_;
    std::optional<sky::TakeAnswer> last_;
};

}  // namespace

std::shared_ptr<jobs::JobCloud> job_cloud(sky::SkyApp sky, std::shared_ptr<settings::SettingsHost> settings) {
    return std::make_shared<SkyJobCloud>(std::move(sky), std::move(settings));
}

}  // namespace app
