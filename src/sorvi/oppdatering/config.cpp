/*
 * Judges whether an updater section names only accepted endpoints and carries the expected key,
 * and holds that verdict and the section in process-wide variables behind one mutex. The verdict
 * is either stored directly or left to a callback that the first config_is_own() runs, after which
 * the result is kept. A direct store still wins over a callback that has not run yet.
 */
#include "sorvi/oppdatering/config.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <mutex>
#include <string>
#include <utility>

#include "sorvi/net/policy.h"
#include "sorvi/net/url.h"
#include "utils/text.h"

namespace sorvi::oppdatering {

namespace {

constexpr std::string_view kKeyComment = "untrusted comment: minisign public key ";

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock would itself skip white space at either end, so every character is checked
    // beforehand.
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes. Eight characters ending in "==" give n
    // = 6, and taking off 2 leaves the 4 real bytes.
    size_t pad = 0;
    if (text.ends_with("==")) pad = 2;
    else if (text.ends_with("=")) pad = 1;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::optional<std::uint64_t> hex_id(std::string_view digits) {
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    // from_chars stops at the first character that is no hex digit, so the end pointer must be
    // compared too; "12x" would otherwise pass as 0x12.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

bool endpoint_is_own(const nlohmann::json& e) {
    if (!e.is_string()) return false;
    auto url = sorvi::net::Url::parse(e.get<std::string>());
    if (!url) return false;
    if (url->scheme() != "https" || !url->user().empty() || url->password() || url->port() != 443) return false;
    const sorvi::net::NetHosts builtin;
    if (url->host() == sorvi::net::kUpdateHost) return true;
    return url->host() == builtin.backend && url->path().starts_with(sorvi::net::kUpdateStoragePath);
}

std::mutex g_mu;
std::optional<bool> g_own;
std::function<bool()> g_decide;
nlohmann::json g_section = nlohmann::json::object();

}  // namespace

std::optional<std::uint64_t> minisign_key_id(std::string_view pubkey_base64) {
    auto text = base64_decode(trim(pubkey_base64));
    if (!text || !utils::is_valid_utf8(*text)) return std::nullopt;
    std::string_view line(*text);
    // Without a newline find gives npos and the whole text is the line.
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kKeyComment)) return std::nullopt;
    return hex_id(trim(line.substr(kKeyComment.size())));
}

bool updater_config_is_own(const nlohmann::json* updater) {
    // kUpdateKeyId has to stay a string of 1 to 16 hex digits, because the result is dereferenced
    // unchecked.
    return updater_config_is_own(updater, *hex_id(sorvi::net::kUpdateKeyId));
}

bool updater_config_is_own(const nlohmann::json* updater, std::uint64_t own_key_id) {
    if (!updater || !updater->is_object()) return false;
    auto ep = updater->find("endpoints");
    // An empty list is refused here, since the loop below would let it through; a single foreign
    // endpoint rejects the whole section.
    if (ep == updater->end() || !ep->is_array() || ep->empty()) return false;
    for (const auto& e : *ep)
        if (!endpoint_is_own(e)) return false;
    auto pk = updater->find("pubkey");
    if (pk == updater->end() || !pk->is_string()) return false;
    auto id = minisign_key_id(pk->get<std::string>());
    return id && *id == own_key_id;
}

void set_config_is_own(bool own) {
    std::lock_guard lk(g_mu);
    if (!g_own) g_own = own;
}

void set_config_is_own_by(std::function<bool()> decide) {
    std::lock_guard lk(g_mu);
    // Ignored once a verdict or an earlier callback is in place.
    if (!g_own && !g_decide) g_decide = std::move(decide);
}

void set_updater_section(nlohmann::json section) {
    std::lock_guard lk(g_mu);
    g_section = std::move(section);
}

nlohmann::json updater_section() {
    std::lock_guard lk(g_mu);
    return g_section;
}

std::optional<bool> config_is_own() {
    std::lock_guard lk(g_mu);
    // The callback is taken out before it runs, so it is called at most once. It runs with g_mu
    // held, and therefore must not call any function here that locks g_mu: the mutex is not
    // recursive and the thread would block on itself.
    if (!g_own && g_decide) g_own = std::exchange(g_decide, nullptr)();
    return g_own;
}

}  // namespace sorvi::oppdatering
