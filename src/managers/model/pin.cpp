/*
 * Fixes a downloadable file to one commit, digest and size, and keeps that record as JSON beside
 * the model. pin_for reads the record first; only when none is usable does resolve_pin send a HEAD
 * request and turn the reply's headers into a pin, which is then written and returned. A record
 * that lacks a field or was made for another file counts as none. A second, smaller record without
 * repository or commit shares the same path and the same handling of unreadable JSON.
 */
#include "managers/model/pin.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "json/salvage.h"
#include "managers/model/download/download.h"
#include "platform/base/bounded_json.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "platform/system/environment.h"
#include "utils/text.h"

namespace managers::model {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::managers::model";

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// Upper-case digits pass here; is_commit and is_sha256 add the lower-case rule. The cast matters
// because isxdigit is undefined for a negative char.
bool hex_of_length(std::string_view v, std::size_t n) {
    return v.size() == n && std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// An absent header is a success holding no value, while an unprintable one is an error, so callers
// test twice: first the result, then the optional inside it.
std::expected<std::optional<std::string>, std::string> hub_header_text(const sorvi::net::Response& r,
                                                                       std::string_view name) {
    auto v = r.header(name);
    if (!v) return std::nullopt;
    if (!visible_ascii(*v)) return std::unexpected(std::string("header value is not a string"));
    return std::string(*v);
}

std::expected<HubFileHeaders, std::string> read_hub_file_headers(const sorvi::net::Response& r) {
    HubFileHeaders out;
    auto commit = hub_header_text(r, "x-repo-commit");
    if (!commit) return std::unexpected(commit.error());
    if (!*commit) return std::unexpected(std::string("Header x-repo-commit is missing"));
    // Both become path components: only a 40-digit commit and a plain tag pass.
    if (!hex_of_length(**commit, 40)) return std::unexpected(std::string("Header x-repo-commit is invalid"));
    out.commit = **commit;
    // Follows the header that supplied the tag, so that the refusal below names the right one.
    // Only an absent x-linked-etag leads on to etag; an unprintable one is an error.
    std::string name = "x-linked-etag";
    auto etag = hub_header_text(r, name);
    if (!etag) return std::unexpected(etag.error());
    if (!*etag) {
        name = "etag";
        etag = hub_header_text(r, name);
        if (!etag) return std::unexpected(etag.error());
        if (!*etag) return std::unexpected(std::string("Header etag is missing"));
    }
    std::string tag = **etag;
    // An entity tag arrives in quotes: "ab12" becomes ab12. A weak tag such as W/"ab12" keeps its
    // slash and is refused by the check below.
    std::erase(tag, '"');
    if (tag.empty() || !std::all_of(tag.begin(), tag.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return std::unexpected("Header " + name + " is invalid");
    out.etag = tag;
    return out;
}

bool is_commit(std::string_view s) { return hex_of_length(s, 40) && lower(std::string(s)) == s; }
bool is_sha256(std::string_view s) { return hex_of_length(s, 64) && lower(std::string(s)) == s; }

// Appends to the whole name instead of replacing the extension, so model.bin and model.gguf in one
// folder keep separate pins.
fs::path pin_path(const fs::path& model) { return fs::path(model.string() + ".pin"); }

namespace {

// A pin's fields: of a file that does not read, those that still read
// whole, once the damaged file is kept aside (once) and the window told; a
// pin missing a field is no pin, and the next download pins anew.
nlohmann::json pin_fields(const fs::path& pin_file, const std::string& text) {
    auto j = platform::parse_json_or_discarded(text);
    if (j.is_object()) return j;
    const auto s = strict_json::salvage_object(text, false);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (auto kept = platform::damaged::keep_once(pin_file, now))
        platform::damaged::report({"modeller", pin_file, *kept, s.object ? s.object->size() : 0});
    // A discarded value is not an object, so the is_object test in both readers turns it into no
    // pin.
    return s.object ? nlohmann::json(*s.object) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace

std::optional<HubPin> read_pin(const fs::path& model, std::string_view repo, std::string_view file) {
    auto text = platform::read_own_file(pin_path(model));
    if (!text) return std::nullopt;
    auto j = pin_fields(pin_path(model), *text);
    if (!j.is_object()) return std::nullopt;
    HubPin p;
    // at() throws for a missing key and get() for a wrong type; the catch turns both into no pin.
    try {
        p.repo = j.at("repo").get<std::string>();
        p.file = j.at("file").get<std::string>();
        p.revision = j.at("revision").get<std::string>();
        p.sha256 = j.at("sha256").get<std::string>();
        const auto& bytes = j.at("bytes");
        // get<std::uint64_t>() would convert a negative or fractional number without an error, 1.5
        // becoming 1, so only an unsigned integer is let through.
        if (!bytes.is_number_unsigned()) return std::nullopt;
        p.bytes = bytes.get<std::uint64_t>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // A pin for another repository or file counts as none, so pin_for resolves anew and writes to
    // the same path. Commit and digest are checked too, since salvaged fields may hold any text.
    if (p.repo != repo || p.file != file || !is_commit(p.revision) || !is_sha256(p.sha256)) return std::nullopt;
    return p;
}

std::expected<void, std::string> write_pin(const fs::path& model, const HubPin& pin) {
    nlohmann::ordered_json j;
    j["repo"] = pin.repo;
    j["file"] = pin.file;
    j["revision"] = pin.revision;
    j["sha256"] = pin.sha256;
    j["bytes"] = pin.bytes;
    std::error_code ec;
    // The pin can be written before the model is there, so the folder may not exist yet.
    // create_directories also returns false for an existing folder, which is why the error code
    // decides.
    fs::create_directories(model.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    if (auto ok = platform::write_private_file(pin_path(model), j.dump() + "\n"); !ok) return std::unexpected(ok.error().message);
    return {};
}

std::optional<FilePin> read_file_pin(const fs::path& model) {
    auto text = platform::read_file(pin_path(model));
    if (!text) return std::nullopt;
    auto j = pin_fields(pin_path(model), *text);
    // The recorded name must equal the model's own file name, so a pin renamed along with its
    // model no longer applies. contains() comes first because operator[] would insert a missing
    // key as null.
    if (!j.is_object() || !j.contains("file") || !j["file"].is_string() ||
        j["file"].get<std::string>() != model.filename().string())
        return std::nullopt;
    if (!j.contains("sha256") || !j["sha256"].is_string() || !j.contains("bytes") || !j["bytes"].is_number_unsigned())
        return std::nullopt;
    FilePin p{j["sha256"].get<std::string>(), j["bytes"].get<std::uint64_t>()};
    if (!is_sha256(p.sha256)) return std::nullopt;
    return p;
}

std::expected<void, std::string> write_file_pin(const fs::path& model, const FilePin& pin) {
    nlohmann::ordered_json j;
    j["file"] = model.filename().string();
    j["sha256"] = pin.sha256;
    j["bytes"] = pin.bytes;
    if (auto ok = platform::write_private_file(pin_path(model), j.dump() + "\n"); !ok) return std::unexpected(ok.error().message);
    return {};
}

std::string hub_endpoint(const platform::system::Environment& env, std::string_view fallback) {
    std::string e = env.get("HF_ENDPOINT").value_or(std::string(fallback));
    // A variable set to an empty text counts as unset. Trailing slashes go because resolve_pin
    // joins the parts with its own slash.
    if (e.empty()) e = std::string(fallback);
    while (e.ends_with('/')) e.pop_back();
    return e;
}

// Changes a copy, so the current hosts stay as they are. An endpoint that does not parse, has no
// host or names the usual hub adds nothing.
sorvi::net::NetHosts hub_hosts(std::string_view endpoint) {
    sorvi::net::NetHosts hosts = *sorvi::net::current_hosts();
    auto url = sorvi::net::Url::parse(std::string(endpoint));
    if (url && !url->host().empty() && url->host() != hosts.model_hub) hosts.model_hub_short = url->host();
    return hosts;
}

std::expected<HubPin, user_errors::DownloadError> resolve_pin(const sorvi::net::Client& client, const PinRequest& q) {
    using F = user_errors::DownloadFailure;
    const auto failed = [](F kind, std::string why) {
        return std::unexpected(user_errors::DownloadError{kind, "hub metadata: " + std::move(why)});
    };
    const std::string address = q.endpoint + "/" + q.repo + "/resolve/main/" + q.file;
    auto url = sorvi::net::Url::parse(address);
    if (!url) return failed(F::Failed, url.error());
    if (auto ok = sorvi::net::check_url(sorvi::net::NetPurpose::ModelDownload, *url, hub_hosts(q.endpoint)); !ok)
        return failed(F::NotAllowedHost, ok.error().display());
    sorvi::net::Request req;
    req.method = "HEAD";
    req.url = url->text();
    req.timeout = q.timeout;
    auto r = client.send(std::move(req));
    if (!r) {
        auto failure = download::request_failure(r.error(), false);
        return failed(failure.kind, failure.text);
    }
    // A large file answers with a redirect to its storage; a small one with
    // 200. Anything else is the hub's refusal.
    if (r->status >= 400 || r->status < 200)
        return failed(F::HubRefused, "http " + std::to_string(r->status) + " for " + q.repo + "/" + q.file);
    auto headers = read_hub_file_headers(*r);
    if (!headers) return failed(F::HubRefused, headers.error());
    // Lower-cased first, so a digest in capitals still passes is_sha256. A tag of 40 digits has
    // the wrong length and ends as NotVerified.
    const std::string sha = lower(headers->etag);
    if (!is_sha256(sha))
        return failed(F::NotVerified, "the hub publishes no SHA-256 for " + q.file + " (its entity tag is " +
                                          headers->etag + "), so it cannot be verified");
    HubPin pin{q.repo, q.file, lower(headers->commit), sha, 0};
    // The first source that yields a size wins: x-linked-size, then content-length, then the
    // expected size. content-length counts only on a 2xx reply, since on a redirect it would
    // describe the redirect's own body.
    std::optional<std::uint64_t> size;
    auto linked = hub_header_text(*r, "x-linked-size");
    if (linked && *linked) size = utils::parse_u64(**linked);
    if (!size && r->status >= 200 && r->status <= 299) {
        auto length = hub_header_text(*r, "content-length");
        if (length && *length) size = utils::parse_u64(**length);
    }
    if (!size) size = q.expected_bytes;
    if (!size) return failed(F::HubRefused, "the hub names no size for " + q.file);
    // A differing size is only logged, and the hub's value is pinned: with 1000 expected and 1200
    // named, pin.bytes is 1200.
    if (q.expected_bytes && *size != *q.expected_bytes)
        platform::log::warn(kTarget, "The hub's {} is {} bytes at {}; this build expected {}", q.file, *size,
                            pin.revision, *q.expected_bytes);
    pin.bytes = *size;
    return pin;
}

std::expected<HubPin, user_errors::DownloadError> pin_for(const sorvi::net::Client& client, const PinRequest& q,
                                                          const fs::path& model) {
    // A recorded pin is returned without any request and without comparing it with
    // q.expected_bytes, so the file stays at that commit when main moves on.
    if (auto kept = read_pin(model, q.repo, q.file)) return *kept;
    auto pin = resolve_pin(client, q);
    if (!pin) return pin;
    if (auto ok = write_pin(model, *pin); !ok)
        return std::unexpected(user_errors::DownloadError{user_errors::DownloadFailure::Failed,
                                                          "recording the pin of " + q.file + ": " + ok.error()});
    platform::log::info(kTarget, "Pinned {}/{} at {} (sha256 {}, {} bytes)", q.repo, q.file, pin->revision, pin->sha256,
                        pin->bytes);
    return pin;
}

}  // namespace managers::model
