/*
 * Supplies the fallbacks behind ModelHost: its accessors use the host's own member when it is set,
 * and the process-wide or build-time one otherwise. Beside them stand the build's addresses, fixed
 * on first use, the check of an address for model files, and the record of HF_HOME at start.
 * read_hf_home has to run before launch_hf_home is asked, which gives none until then.
 */
#include "managers/model/host.h"

#include <mutex>
#include <thread>

#include "managers/model/pin.h"
#include "platform/system/environment.h"
#include "portable/portable.h"
#include "sorvi/net/policy.h"

#ifndef VOKRA_MODEL_FILE_BASE
#define VOKRA_MODEL_FILE_BASE ""
#endif
#ifndef VOKRA_MODEL_ASSET_BASE
#define VOKRA_MODEL_ASSET_BASE ""
#endif
#ifndef VOKRA_WHISPER_SHA256_SMALL
#define VOKRA_WHISPER_SHA256_SMALL ""
#endif
#ifndef VOKRA_WHISPER_SHA256_MEDIUM
#define VOKRA_WHISPER_SHA256_MEDIUM ""
#endif
#ifndef VOKRA_WHISPER_SHA256_TURBO
#define VOKRA_WHISPER_SHA256_TURBO ""
#endif
#ifndef VOKRA_WHISPER_SHA256_LARGE
#define VOKRA_WHISPER_SHA256_LARGE ""
#endif
#ifndef VOKRA_WHISPER_SHA256_BREEZE_ASR
#define VOKRA_WHISPER_SHA256_BREEZE_ASR ""
#endif

namespace managers::model {

std::string seconds_text(milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
    std::string s = std::to_string(d.count() / 1000) + ".";
    // Adding 1000 and dropping the first digit keeps the leading zeros: 50 ms becomes 1050, then
    // "050", and without its trailing zero "0.05". The remainder is not zero here, so the trimming
    // stops at a digit.
    std::string frac = std::to_string(1000 + d.count() % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    return s + frac;
}

const BuildAddresses& build_addresses() {
    // Made once per process, so a later change of the environment does not alter the hub address.
    static const BuildAddresses a = [] {
        BuildAddresses b;
        // The hub as the hub's own clients find it (HF_ENDPOINT), else the build's.
        b.hub_base = hub_endpoint(platform::system::process_environment(), b.hub_base);
        b.model_file_base = VOKRA_MODEL_FILE_BASE;
        b.asset_base = VOKRA_MODEL_ASSET_BASE;
        b.whisper_sha256 = [](std::string_view id) -> std::string {
            if (id == "small") return VOKRA_WHISPER_SHA256_SMALL;
            if (id == "medium") return VOKRA_WHISPER_SHA256_MEDIUM;
            if (id == "turbo") return VOKRA_WHISPER_SHA256_TURBO;
            if (id == "large") return VOKRA_WHISPER_SHA256_LARGE;
            if (id == "breeze-asr") return VOKRA_WHISPER_SHA256_BREEZE_ASR;
            return {};
        };
        return b;
    }();
    return a;
}

// A setting that is present but empty counts as unset. The settings are asked on each call, so no
// copy of the address can go stale here.
std::string ModelHost::model_file_base() const {
    std::string base = addresses.model_file_base;
    if (settings)
        if (const auto& set = ::settings::get_settings(*settings).sorvi.engine.model_file_host; set && !set->empty())
            base = *set;
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::optional<user_errors::FileHostFault> file_host_fault(std::string_view address) {
    using F = user_errors::FileHostFault;
    // The cast matters where char is signed: bytes above 0x7f would be negative and count as
    // control characters. A "?" or "#" would make an added file name part of the query or
    // fragment.
    for (const char c : address)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f' || c == '?' || c == '#') return F::NotAnAddress;
    while (address.ends_with('/')) address.remove_suffix(1);
    const auto url = sorvi::net::Url::parse(address);
    // Parsed again with a sample name behind it, because that is the form in which the address is
    // used.
    if (!url || !sorvi::net::Url::parse(std::string(address) + "/file.bin")) return F::NotAnAddress;
    if (url->scheme() != "https" && url->scheme() != "http") return F::NotHttps;
    if (!url->user().empty() || url->password()) return F::Credentials;
    if (url->host().empty()) return F::NotAnAddress;
    // Plain http gets this far only so that a loopback host can pass. Credentials are tested
    // earlier, so an http address with a user name is reported for those first.
    if (url->scheme() == "http" && !sorvi::net::is_loopback(*url)) return F::NotHttps;
    return std::nullopt;
}

platform::FileLayer& ModelHost::file_layer() const { return files ? *files : *platform::posix_file_layer(); }

platform::system::Environment& ModelHost::environment() const {
    return env ? *env : platform::system::process_environment();
}

// The job may run on another thread, so a caller must not count on it being finished on return.
void ModelHost::run_blocking(std::function<void()> job) const {
    if (blocking) return blocking(std::move(job));
    (runtime ? *runtime : platform::runtime()).post_blocking(std::move(job));
}

void ModelHost::emit_event(std::string_view event, const nlohmann::ordered_json& payload) const {
    // The conversion to plain json loses the payload's order: object keys come out sorted.
    if (events) events->emit(event, nlohmann::json(payload));
}

std::filesystem::path hf_home(const platform::system::Environment& env) {
    if (auto v = env.get("HF_HOME")) return *v;
    return std::filesystem::path(env.get("HOME").value_or("")) / ".cache" / "huggingface";
}

namespace {
std::once_flag g_hf_once;
// Written once inside call_once but read without a lock, so read_hf_home should have returned
// before other threads ask for it.
std::optional<std::string> g_launch_hf_home;
}  // namespace

void read_hf_home() {
    // Must come before the portable folder is settled, which may change HF_HOME; the other way
    // round, the changed value would be recorded as the one at start.
    std::call_once(g_hf_once, [] { g_launch_hf_home = platform::system::process_environment().get("HF_HOME"); });
    portable::portable_data_dir();
}

std::optional<std::string> launch_hf_home() { return g_launch_hf_home; }

}  // namespace managers::model
