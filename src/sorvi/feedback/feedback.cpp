/*
 * Turns a typed message into one HTTP POST and maps each outcome to a report reference or a short
 * code. sorvi_send_tilbakemelding takes the installation's identity from load_or_create_identity,
 * lets build_meta trim, cut and serialise the report, wraps it with multipart_body and sends it
 * through a client built for the Feedback purpose. The identity is the only state that lasts
 * between calls, and it lasts on disk. The text helpers expect valid UTF-8, which trim_unicode
 * provides for the text that build_meta then clips.
 */
#include "sorvi/feedback/feedback.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "json/salvage.h"
#include "platform/base/bounded_json.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/privat.h"
#include "sorvi/net/local_services.h"
#include "utils/text.h"

#ifndef VOKRA_FEEDBACK_URL
// Applies only when the build defines no address of its own; feedback_url still puts a local back
// end first.
#define VOKRA_FEEDBACK_URL "https://backend.vokra.no/functions/v1/feedback"
#endif
#ifndef VOKRA_BETA_TOKEN
#define VOKRA_BETA_TOKEN "vkr-000000000000000000000000"
#endif

namespace sorvi::feedback {

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::sorvi::feedback";
constexpr std::string_view kFile = "feedback-install.json";

// The code point at `i` and its length (valid UTF-8 assumed).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    // `i` must be inside the view. The cast keeps bytes from 0x80 up positive where char is
    // signed, so the length tests work. For "å" (C3 A5) n is 2 and the value is 0x03 << 6 | 0x25 =
    // 0xE5.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Keeps a sequence cut off at the end of the view from being read past it.
    n = std::min(n, s.size() - i);
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

// The code points Unicode counts as white space, so a message of nothing but no-break spaces is
// empty too. U+200B is not one of them and survives trimming.
bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One forward pass: `begin` stops at the first character that is not white, `end` moves past each
// later one. For " å " (20 C3 A5 20) they become 1 and 3. The input is made valid first because
// decode relies on it.
std::string trim_unicode(std::string_view raw) {
    const std::string s = utils::to_valid_utf8(raw);
    // These start values make begin >= end hold for empty or all-white text, which then gives an
    // empty string.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = decode(s, i);
        if (!white(c)) {
            begin = std::min(begin, i);
            end = i + n;
        }
        i += n;
    }
    return begin >= end ? std::string() : s.substr(begin, end - begin);
}

// High half of each byte first, in lower case: 0x4F gives "4f". valid() accepts a secret in lower
// case only, so the digits must stay that way.
std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Empty text passes, so callers check the length as well.
bool hex_digits(std::string_view s, bool lower_only) {
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

// Accepts a UUID in 8-4-4-4-12 form, in either case and without looking at its version bits, and a
// secret of exactly 64 lower-case hex digits.
bool valid(const Identity& id) {
    std::string_view s = id.install_id;
    const std::size_t groups[] = {8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 5; ++g) {
        auto dash = s.find('-');
        std::string_view part = s.substr(0, dash);
        if (part.size() != groups[g] || !hex_digits(part, false)) return false;
        // A dash must follow the first four groups and none may follow the fifth, so both a
        // missing group and trailing text are refused.
        if ((dash == std::string_view::npos) != (g == 4)) return false;
        s = dash == std::string_view::npos ? std::string_view() : s.substr(dash + 1);
    }
    return id.install_secret.size() == 64 && hex_digits(id.install_secret, true);
}

// The identity of a text that reads whole as one.
std::optional<Identity> whole_identity(const std::string& text) {
    if (!utils::is_valid_utf8(text)) return std::nullopt;
    const auto j = platform::parse_json_or_discarded(text);
    // The order matters: a const object may not be indexed with a key it lacks, and
    // get<std::string>() throws on another type.
    if (!j.is_object() || !j.contains("install_id") || !j["install_id"].is_string() || !j.contains("install_secret") ||
        !j["install_secret"].is_string())
        return std::nullopt;
    Identity id{j["install_id"].get<std::string>(), j["install_secret"].get<std::string>()};
    if (!valid(id)) return std::nullopt;
    return id;
}

// ordered_json keeps insertion order, so install_id is written first.
std::string identity_text(const Identity& id) {
    nlohmann::ordered_json j;
    j["install_id"] = id.install_id;
    j["install_secret"] = id.install_secret;
    return j.dump();
}

}  // namespace

// Characters above U+FFFF count as two units and are never split: "ab" and an emoji with limit 3
// would need 4, so "ab" is returned. The text must be valid UTF-8.
std::string clip_utf16(std::string_view text, std::size_t limit) {
    std::size_t units = 0, i = 0;
    while (i < text.size()) {
        auto [c, n] = decode(text, i);
        const std::size_t u = c > 0xFFFF ? 2 : 1;
        if (units + u > limit) break;
        units += u;
        i += n;
    }
    return std::string(text.substr(0, i));
}

std::expected<Identity, std::string> load_or_create_identity(const fs::path& data_dir) {
    const fs::path file = data_dir / kFile;
    // A read that gives nothing goes straight on to making a new identity.
    if (auto raw = platform::read_own_file(file)) {
        if (auto id = whole_identity(*raw)) return *id;
        // The identity when both its parts still read whole and valid; else
        // a new one. The file is kept aside before either is written, and
        // the window told: feedback sent with a new identity is not tied to
        // the earlier.
        std::optional<Identity> kept;
        if (const auto s = strict_json::salvage_object(*raw, false); s.object) {
            auto id = strict_json::readable_string(*s.object, "install_id");
            auto secret = strict_json::readable_string(*s.object, "install_secret");
            if (id && secret && valid({*id, *secret})) kept = Identity{*id, *secret};
        }
        if (!kept) platform::log::warn(kTarget, "feedback: install file unreadable, making a new one");
        // Called whether or not the identity was saved. When it was, its text is handed over and
        // the function returns it; otherwise the code below writes the new one. An error returns
        // at once, so the damaged file is not overwritten below.
        auto r = platform::damaged::repair(platform::own_place(file).path, "installasjon", kept ? 1 : 0,
                                           kept ? std::optional<std::string>(identity_text(*kept)) : std::nullopt, *raw);
        if (!r) return std::unexpected(r.error().message);
        if (kept) return *kept;
    }
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    unsigned char uuid[16], secret[32];
    if (::getentropy(uuid, sizeof uuid) != 0 || ::getentropy(secret, sizeof secret) != 0)
        return std::unexpected(std::string("no random bytes"));
    // Sets version 4 and, on the next line, the RFC variant, as a random UUID needs: 0xA7 becomes
    // 0x47, and 0xFF in byte 8 becomes 0xBF.
    uuid[6] = (uuid[6] & 0x0F) | 0x40;
    uuid[8] = (uuid[8] & 0x3F) | 0x80;
    const std::string h = hex(uuid, 16);
    // The 32 digits are cut at 8, 12, 16 and 20, which gives the groups valid() asks for at the
    // next load.
    Identity id{h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                    h.substr(20),
                hex(secret, 32)};
    // Created 0600; the mode is set again on the open file, a failure only logged.
    if (auto r = platform::write_private_file(file, identity_text(id)); !r) return std::unexpected(r.error().message);
    std::error_code mode;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, mode);
    sorvi::mote::privat::warn_mode_not_changed(mode ? std::expected<void, std::error_code>(std::unexpected(mode))
                                                    : std::expected<void, std::error_code>());
    return id;
}

std::optional<std::string> build_meta(const Identity& id, std::string_view message, std::string_view contact,
                                      const Diag& diag) {
    // Trimmed before it is clipped, so leading blanks do not use up the 5000 units.
    const std::string m = clip_utf16(trim_unicode(message), 5000);
    if (m.empty()) return std::nullopt;
    const std::string c = clip_utf16(trim_unicode(contact), 200);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Hashes the secret's 64 hex characters as stored, not the 32 bytes they stand for; a receiver
    // comparing digests must do the same.
    SHA256(reinterpret_cast<const unsigned char*>(id.install_secret.data()), id.install_secret.size(), digest);
    // nlohmann::json keeps object keys in byte order.
    nlohmann::json j = {
        {"v", 1},
        {"kind", "general"},
        {"install_id", id.install_id},
        {"install_secret_sha256", hex(digest, sizeof digest)},
        {"message", m},
        {"contact", c.empty() ? nlohmann::json(nullptr) : nlohmann::json(c)},
        {"dictation", nullptr},
        {"consent", {{"audio", false}, {"text", false}}},
        {"diag",
         {{"app_version", diag.app_version},
          {"os", diag.os},
          {"chip", diag.chip},
          {"ram_gb", diag.ram_gb},
          {"locale", diag.locale}}},
    };
    // Bytes in the diagnostic strings that are not UTF-8 become U+FFFD; with the default handler
    // dump would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The CRLF line ends, the blank line after the part headers and the closing "--" are required by
// the multipart format. The boundary must equal the one in the Content-Type header, so both come
// from kBoundary.
std::string multipart_body(std::string_view meta) {
    std::string b;
    b += "--" + std::string(kBoundary) + "\r\n";
    b += "Content-Disposition: form-data; name=\"meta\"\r\n";
    b += "Content-Type: application/json; charset=utf-8\r\n\r\n";
    b += meta;
    b += "\r\n--" + std::string(kBoundary) + "--\r\n";
    return b;
}

std::string os_text(std::optional<std::string_view> release) {
    std::string version = "Unknown";
    if (release) {
        // "6.1.0-18-amd64" -> "6.1.0"; "6.8" -> "6.8.0".
        std::uint64_t parts[3] = {0, 0, 0};
        std::string_view r = *release;
        int n = 0;
        // Stops at the first part that is not a number or does not fit 64 bits and keeps those
        // already read: "5.10-rc1" gives 5.10.0. With no leading number n stays 0 and the text is
        // "Unknown".
        while (n < 3 && !r.empty() && std::isdigit(static_cast<unsigned char>(r.front()))) {
            std::size_t len = 0;
            while (len < r.size() && std::isdigit(static_cast<unsigned char>(r[len]))) ++len;
            auto v = utils::parse_u64(r.substr(0, len));
            if (!v) break;
            parts[n++] = *v;
            r.remove_prefix(len);
            if (r.empty() || r.front() != '.') break;
            r.remove_prefix(1);
        }
        if (n > 0)
            version = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
    }
    return "Linux " + version;
}

std::string feedback_url() {
    if (auto local = sorvi::net::local_services().backend) return *local + "/functions/v1/feedback";
    return VOKRA_FEEDBACK_URL;
}
std::string beta_token() { return VOKRA_BETA_TOKEN; }

// The identity is loaded, and if need be created, before the message is looked at, so a blank
// message can still leave an install file behind. Details go to the log; the caller sees only the
// short code.
std::expected<std::string, std::string> sorvi_send_tilbakemelding(const FeedbackHost& h, std::string_view melding,
                                                                   std::string_view kontakt) {
    auto server = [] { return std::unexpected(std::string("server")); };
    auto dir = h.data_dir ? h.data_dir() : std::unexpected(std::string("no data folder"));
    if (!dir) return server();
    auto id = load_or_create_identity(*dir);
    if (!id) {
        platform::log::warn(kTarget, "feedback: install file: {}", id.error());
        return server();
    }
    auto meta = build_meta(*id, melding, kontakt, h.diag ? h.diag() : Diag{});
    if (!meta) return std::unexpected(std::string("tom"));
    auto url = sorvi::net::Url::parse(h.url);
    if (!url || !sorvi::net::check_url(sorvi::net::NetPurpose::Feedback, *url)) return server();
    auto builder = sorvi::net::client_builder(sorvi::net::NetPurpose::Feedback, *url);
    // Runs after the purpose's own settings, so it can change them before the client is built.
    if (h.adjust) h.adjust(builder);
    auto client = builder.build();
    if (!client) return server();
    sorvi::net::Request req;
    req.method = "POST";
    req.url = h.url;
    req.headers = {{"x-vokra-beta", h.beta_token},
                   {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
    req.body = multipart_body(*meta);
    req.timeout = h.timeout;
    auto r = client->send(std::move(req));
    if (!r) {
        platform::log::warn(kTarget, "feedback: not sent (timeout={})",
                            r.error().kind == sorvi::net::HttpError::Kind::Timeout);
        return std::unexpected(std::string("nett"));
    }
    // A body that is not JSON is no object either, so even status 200 then ends as a refusal.
    const auto svar = platform::parse_json_or_discarded(r->body);
    if (r->status == 200 && svar.is_object()) {
        auto ok = svar.find("ok");
        auto ref = svar.find("ref");
        if (ok != svar.end() && ok->is_boolean() && ok->get<bool>() && ref != svar.end() && ref->is_string()) {
            // Logs the reference and the size, not what the user wrote.
            platform::log::info(kTarget, "feedback: sent ref={} meta_bytes={}", ref->get<std::string>(), meta->size());
            return ref->get<std::string>();
        }
    }
    platform::log::warn(kTarget, "feedback: refused, status {}", r->status);
    // Any other status, and a 200 without a true "ok" and a string "ref", ends as "server".
    if (r->status == 400 || r->status == 413) return std::unexpected(std::string("avvist"));
    if (r->status == 429) return std::unexpected(std::string("grense"));
    return server();
}

}  // namespace sorvi::feedback
