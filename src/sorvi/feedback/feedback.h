#pragma once
// Feedback to the maker: one report (the message, how to reach the user, a
// short description of the installation and an anonymous identity of it)
// posted as a one-part multipart form to the back end's feedback function.
// The identity ("feedback-install.json", mode 0600) is a random UUID and a
// random secret; only the secret's SHA-256 is sent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sorvi/net/client.h"

namespace sorvi::feedback {

namespace fs = std::filesystem;

inline constexpr std::string_view kBoundary = "jybyd-eaezejksgnsouj-4o8g1m";

struct Identity {
    std::string install_id;
    std::string install_secret;
    bool operator==(const Identity&) const = default;
};

struct Diag {
    std::string app_version;
    std::string os;
    std::string chip;
    std::uint32_t ram_gb = 0;
    std::string locale;
};

// The longest prefix of whole characters of at most `limit` UTF-16 units.
std::string clip_utf16(std::string_view text, std::size_t limit);
// Reads the identity file in `data_dir`, or makes (and stores) a new one.
std::expected<Identity, std::string> load_or_create_identity(const fs::path& data_dir);
// The report's JSON text; none when the trimmed message is empty.
std::optional<std::string> build_meta(const Identity& id, std::string_view message, std::string_view contact,
                                      const Diag& diag);
// The request body around the report.
std::string multipart_body(std::string_view meta);
// "Linux" and the kernel release as major.minor.patch ("Unknown" when the
// release cannot be read).
std::string os_text(std::optional<std::string_view> kernel_release);

struct FeedbackHost {
    std::function<std::expected<fs::path, std::string>()> data_dir;
    std::function<Diag()> diag;
    std::string url;         // the feedback function's address (a build setting)
    std::string beta_token;  // the "x-vokra-beta" header (a build setting)
    std::chrono::milliseconds timeout{20'000};
    // Changes the client before it is built (tests: their roots, a connect-to).
    std::function<void(sorvi::net::ClientBuilder&)> adjust;
};

// The build's feedback address and access token.
std::string feedback_url();
std::string beta_token();

// «Send»: the report's reference, or "tom", "nett", "grense", "avvist",
// "server".
std::expected<std::string, std::string> sorvi_send_tilbakemelding(const FeedbackHost& h, std::string_view melding,
                                                                   std::string_view kontakt);

}  // namespace sorvi::feedback
