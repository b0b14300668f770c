/*
 * Takes an update from the check to the installed release, repeats the check on a schedule, and
 * restarts the program into what was installed. Checker::run calls check_and_install, which gets
 * an updater from its host, and reports each stage through set_state, so the fields a stage
 * changes have to be written before that call. build_updater makes an updater whose manifest and
 * archive requests both pass an address check first. The restart functions share no state with
 * Checker and work only through the RestartHost they are given.
 */
#include "sorvi/oppdatering/oppdatering.h"

#include <cstring>

#include "platform/base/cancellation.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "sorvi/flytt/flytt.h"
#include "sorvi/net/stream.h"

namespace sorvi::oppdatering {

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::sorvi::oppdatering";
constexpr std::string_view kMoveTarget = "orvik_app_lib::sorvi::flytt";

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
bool is_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Byte length of the first `n` characters of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_lead(s[i])) {
            // Tested before counting, so the index returned is the first byte after n whole
            // characters. For "aæb" and n = 2 that is 3, as "æ" takes bytes 1 and 2.
            if (chars == n) return i;
            ++chars;
        }
    }
    return s.size();
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += is_lead(c);
    return n;
}

std::string clean_line(std::string_view line) {
    line = trim(line);
    // A bullet sign alone (its space trimmed away) is an empty bullet.
    if (line == "-" || line == "*" || line == "\u2022") return {};
    if (line.starts_with('#')) {
        // A line made only of '#' gives npos; the minimum turns that into the full length and
        // leaves the line empty.
        line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
        line = trim(line);
    }
    // Runs after the heading signs are gone, so "## - Fix" becomes "Fix". The space is required,
    // which keeps a line such as "-5 degrees" whole. The round bullet is three bytes in UTF-8,
    // hence 4 with its space.
    if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* "))) line.remove_prefix(2);
    else if (line.size() >= 4 && line.starts_with("\u2022 ")) line.remove_prefix(4);
    return std::string(trim(line));
}

}  // namespace

std::optional<std::string> notat_linje(std::string_view notes) {
    while (!notes.empty()) {
        auto nl = notes.find('\n');
        std::string_view raw = notes.substr(0, nl);
        notes = nl == std::string_view::npos ? std::string_view() : notes.substr(nl + 1);
        std::string line = clean_line(raw);
        // Blank lines and bare markers are passed over, so the first line with content is the one
        // used.
        if (line.empty()) continue;
        if (char_count(line) <= 160) return line;
        std::string cut = line.substr(0, prefix_bytes(line, 160));
        auto space = cut.rfind(' ');
        // Both values are byte offsets. A last space at 150 shortens the text to 150 bytes, while
        // one at 40 is ignored and the last word is split, since too little would remain.
        if (space != std::string::npos && space >= 81) cut.resize(space);
        while (!cut.empty() && std::string_view(",. :;").find(cut.back()) != std::string_view::npos) cut.pop_back();
        // The ellipsis comes on top of the cut, so the result can reach 161 characters.
        return cut + "\u2026";
    }
    return std::nullopt;
}

bool Checker::locked() const {
    // The two callbacks default in different ways: a missing forced_off does not lock, but a
    // missing runs_from_install does.
    return (host_.forced_off && host_.forced_off()) || !(host_.runs_from_install && host_.runs_from_install());
}

bool Checker::ready() const {
    std::lock_guard lk(mu_);
    return tilstand_ == Tilstand::klar;
}

OppdateringStatus Checker::status() const {
    OppdateringStatus s;
    // The host's callbacks run before mu_ is taken, so they are not called under the lock. The
    // fields below are then copied under a single lock and belong to the same moment.
    s.laast = locked();
    s.aktiv = !s.laast && host_.checks_enabled && host_.checks_enabled();
    s.versjon = host_.version;
    std::lock_guard lk(mu_);
    s.tilstand = tilstand_;
    s.ny_versjon = ny_versjon_;
    s.sist_sjekket = sist_sjekket_;
    s.siste_feil = siste_feil_;
    s.notater = notater_;
    s.uten_bygg = uten_bygg_;
    s.feil = feil_;
    s.feilet_versjon = feilet_versjon_;
    return s;
}

void Checker::set_state(Tilstand t, std::optional<std::string> version) {
    {
        std::lock_guard lk(mu_);
        tilstand_ = t;
        // Returning to `ingen` drops the notes and replaces the version even with nothing; the
        // other states keep the earlier version when none is passed.
        if (t == Tilstand::ingen) {
            notater_.reset();
            ny_versjon_ = std::move(version);
        } else if (version) {
            ny_versjon_ = std::move(version);
        }
        // These two states end a check, so a failed check also updates the time. A clock set
        // before 1970 gives 0 instead of a negative number.
        if (t == Tilstand::ingen || t == Tilstand::klar) {
            const auto since = host_.clock->system_now().time_since_epoch();
            sist_sjekket_ = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
        }
    }
    // Must come after the lock is released, because status() locks mu_ itself.
    if (host_.emit) host_.emit(status());
    if (host_.sync_tray) host_.sync_tray();
}

CheckResult Checker::check_and_install(bool manual) {
    // A manual check passes over the setting but not over locked().
    if (locked() || !(manual || (host_.checks_enabled && host_.checks_enabled()))) return CheckResult::skipped;
    // Once a release is installed and waits for the restart, no further check is made in this
    // process.
    if (ready()) return CheckResult::ready;
    if (!permit_.try_acquire()) return CheckResult::skipped;
    // Gives the permit back on every return below, the failing ones included.
    struct Release {
        std::binary_semaphore& s;
        ~Release() { s.release(); }
    } release{permit_};
    auto write = [this](auto fn) {
        std::lock_guard lk(mu_);
        fn();
    };
    // Only this flag is cleared at the start; the last failure stays visible until this check has
    // its own outcome.
    write([&] { uten_bygg_ = false; });
    set_state(Tilstand::sjekker, std::nullopt);
    // The reason is stored before set_state so that the status sent out already carries it. The
    // version goes into feilet_versjon_, as set_state clears ny_versjon_ on the way to `ingen`.
    auto failed = [&](std::string why, std::optional<std::string> version = std::nullopt) {
        write([&] {
            siste_feil_ = true;
            feil_ = std::move(why);
            feilet_versjon_ = std::move(version);
        });
        set_state(Tilstand::ingen, std::nullopt);
        return CheckResult::failed;
    };
    auto updater = host_.build_updater ? host_.build_updater()
                                       : std::expected<platform::shell::updater::Updater, std::string>(
                                             std::unexpected(std::string("no updater in this build")));
    if (!updater) {
        platform::log::warn(kTarget, "oppdatering: updater not available ({})", updater.error());
        return failed("sjekk");
    }
    auto found = updater->check();
    // A newer release without a build for this platform must be caught before the general error
    // branch. It counts as up to date and wipes an earlier failure, with uten_bygg_ telling the
    // two cases apart.
    if (!found && found.error().no_build_for_platform) {
        platform::log::info(kTarget, "oppdatering: the newer version has no build for this platform yet");
        write([&] {
            siste_feil_ = false;
            feil_.reset();
            feilet_versjon_.reset();
            uten_bygg_ = true;
        });
        set_state(Tilstand::ingen, std::nullopt);
        return CheckResult::up_to_date;
    }
    if (!found) {
        platform::log::info(kTarget, "oppdatering: check failed ({}); trying again later", found.error().text);
        return failed("sjekk");
    }
    // The check succeeded but holds no release, which means there is nothing newer.
    if (!*found) {
        platform::log::info(kTarget, "oppdatering: up to date");
        write([&] {
            siste_feil_ = false;
            feil_.reset();
            feilet_versjon_.reset();
        });
        set_state(Tilstand::ingen, std::nullopt);
        return CheckResult::up_to_date;
    }
    // Refers into `found`, which has to live until the last use of rel.
    const auto& rel = **found;
    platform::log::info(kTarget, "oppdatering: {} found; downloading", rel.version);
    // Written before the state changes, so the first `laster` status shows the notes together with
    // the version.
    write([&] { notater_ = rel.notes ? notat_linje(*rel.notes) : std::nullopt; });
    set_state(Tilstand::laster, rel.version);
    if (auto r = updater->download_and_install(rel); !r) {
        platform::log::warn(kTarget, "oppdatering: {} not installed ({})", rel.version, r.error().text);
        using Step = platform::shell::updater::InstallError::Step;
        const auto step = r.error().step;
        // Every step other than download and signature is reported as "installering".
        return failed(step == Step::download ? "nedlasting" : step == Step::signature ? "signatur" : "installering",
                      rel.version);
    }
    platform::log::info(kTarget, "oppdatering: {} installed; runs from the next start", rel.version);
    write([&] {
        siste_feil_ = false;
        feil_.reset();
        feilet_versjon_.reset();
    });
    // From here ready() is true, and later calls return at the top without a new check.
    set_state(Tilstand::klar, rel.version);
    return CheckResult::ready;
}

void Checker::run(std::uint64_t checks) {
    using namespace std::chrono_literals;
    auto& clock = *host_.clock;
    auto next = clock.system_now() + 180s;
    for (std::uint64_t done = 0; checks == 0 || done < checks; ++done) {
        // The wall clock is read again after each slice, so a clock that jumps ahead is noticed
        // within about a minute of waiting. The first 180 s pass as three slices of 60 s.
        for (auto now = clock.system_now(); next > now; now = clock.system_now())
            clock.sleep_for(std::min<std::chrono::nanoseconds>(next - now, 60s));
        const auto r = check_and_install(false);
        // Counted from the end of the check, so a long download pushes the next one back. Skipped
        // checks wait the long interval too; only a failure shortens it.
        next = clock.system_now() + (r == CheckResult::failed ? 1800s : 14400s);
    }
}

std::vector<std::string> relaunch_args(long pid, const std::filesystem::path& install_folder) {
    // With `-c`, the word after the script becomes $0. "sh" fills that place so that the process
    // id, the folder and the opener land in $1, $2 and $3.
    return {"-c", std::string(kRelaunchScript), "sh", std::to_string(pid), install_folder.string(),
            (install_folder / "bin" / "vokra-open").string()};
}

std::expected<void, std::string> relaunch_after_exit(const RestartHost& h, const std::filesystem::path& install_folder) {
    if (!h.spawn_shell) return std::unexpected(std::string("no shell"));
    // The script starts while this process still runs and waits for its id to vanish. When the
    // shell cannot start, the function returns without exiting, which leaves the caller free to
    // restart another way.
    if (auto r = h.spawn_shell(relaunch_args(h.pid(), install_folder)); !r) return r;
    platform::log::info(kMoveTarget, "flytt: quitting; {} opens next", install_folder.string());
    h.exit(0);
    return {};
}

void restart_now(const RestartHost& h) {
    platform::log::info(kTarget, "oppdatering: restarting into the new version");
    // Both are stopped before any of the ways out below, since each of them is meant to end or
    // replace this process.
    if (h.stop_meeting) h.stop_meeting();
    if (h.stop_model_server) h.stop_model_server();
    auto exe = h.executable ? h.executable() : std::nullopt;
    auto folder = exe ? platform::system::install_folder_of(*exe) : std::nullopt;
    // Without an executable path or an install folder around it there is no opener to relaunch, so
    // the program re-executes itself.
    if (!folder) {
        h.shell_restart();
        return;
    }
    // On success h.exit is called inside; only a shell that did not start brings control to the
    // fallback.
    if (auto r = relaunch_after_exit(h, *folder); !r) {
        platform::log::warn(kTarget, "oppdatering: could not wait for the exit ({})", r.error());
        h.shell_restart();
    }
}

void restart_into_new_version(const RestartHost& h) {
    if (!(h.meeting_recording && h.meeting_recording())) {
        restart_now(h);
        return;
    }
    if (h.show_main_window) h.show_main_window();
    // Without a dialog nobody can agree to interrupt the recording, so nothing restarts.
    if (!h.ask) return;
    // h is captured by value because the dialog does not block: the answer may arrive after this
    // function has returned and the caller's object is gone. The inner lambda copies it again for
    // the same reason.
    h.ask(h.app_name, h.question, h.confirm, h.cancel, [h](bool confirmed) {
        if (confirmed) h.spawn_thread([h] { restart_now(h); });
    });
}

}  // namespace sorvi::oppdatering

namespace sorvi::oppdatering {

std::expected<platform::shell::updater::Updater, std::string> build_updater(
    const nlohmann::json& section, const std::string& running_version, const std::filesystem::path& install_folder,
    platform::system::Bundles& bundles, const std::function<void(sorvi::net::ClientBuilder&)>& adjust) {
    namespace up = platform::shell::updater;
    up::Config c;
    c.running_version = running_version;
    c.install_folder = install_folder;
    if (!section.is_object()) return std::unexpected(std::string("no updater configuration"));
    if (auto e = section.find("endpoints"); e != section.end() && e->is_array())
        for (const auto& x : *e)
            if (x.is_string()) c.endpoints.push_back(x.get<std::string>());
    if (auto k = section.find("pubkey"); k != section.end() && k->is_string()) c.pubkey = k->get<std::string>();
    if (c.endpoints.empty()) return std::unexpected(std::string("no update endpoint configured"));
    // The client is made from the first endpoint only; the others are still kept in the
    // configuration for the updater.
    auto base = sorvi::net::Url::parse(c.endpoints.front());
    if (!base) return std::unexpected("bad update endpoint: " + c.endpoints.front());
    auto builder = sorvi::net::client_builder(sorvi::net::NetPurpose::UpdateCheck, *base);
    builder.timeout(c.timeout);
    // Applied last, so it can override the timeout set above.
    if (adjust) adjust(builder);
    auto client = builder.build();
    if (!client) return std::unexpected(client.error());
    // Repeated for each address the updater asks for, because building the client looked at the
    // first endpoint alone.
    const auto checked = [](const std::string& url) -> std::expected<void, std::string> {
        auto u = sorvi::net::Url::parse(url);
        if (!u) return std::unexpected("bad address: " + url);
        if (auto ok = sorvi::net::check_url(sorvi::net::NetPurpose::UpdateCheck, *u); !ok)
            return std::unexpected(ok.error().display());
        return {};
    };
    // Both callbacks hold their own copy of the client and the check, as the updater that receives
    // them outlives this function's locals.
    up::Fetch fetch = [client = *client, checked](const std::string& url, std::chrono::milliseconds timeout)
        -> std::expected<std::string, std::string> {
        if (auto ok = checked(url); !ok) return std::unexpected(ok.error());
        sorvi::net::Request req;
        req.url = url;
        req.timeout = timeout;
        // Bounds the answer, which is held in memory as a whole, unlike the archive that is
        // streamed to a file.
        req.answer_limit = up::kManifestLimit;
        auto r = client.send(std::move(req));
        if (!r) return std::unexpected(r.error().display());
        if (r->status < 200 || r->status > 299) return std::unexpected("server answered " + std::to_string(r->status));
        return std::move(r->body);
    };
    up::Download download = [client = *client, checked](const std::string& url, std::chrono::milliseconds timeout,
                                                        int fd) -> std::expected<void, std::string> {
        if (auto ok = checked(url); !ok) return std::unexpected(ok.error());
        // One deadline covers opening and all pieces together, so a server that trickles data
        // cannot extend it. The steady clock keeps changes of the wall clock out of it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto failed = [&](const sorvi::net::StreamError& e) -> std::string {
            if (auto http = std::get_if<sorvi::net::HttpError>(&e)) return http->display();
            if (std::holds_alternative<sorvi::net::TimedOut>(e))
                return "no answer within " + std::to_string(timeout.count() / 1000) + " s";
            return "cancelled";
        };
        sorvi::net::Request req;
        req.url = url;
        const platform::CancellationToken never;
        auto opened = sorvi::net::Stream::open(client, std::move(req), never, deadline);
        if (!opened) return std::unexpected(failed(opened.error()));
        const long status = opened->head().status;
        if (status < 200 || status > 299) return std::unexpected("server answered " + std::to_string(status));
        const std::string too_large =
            "the archive holds more than " + std::to_string(up::kPackageLimit >> 20) + " MiB";
        // A declared length over the limit is refused before anything is written. It may be
        // absent, so the running total below is needed as well.
        if (auto length = opened->content_length(); length && *length > up::kPackageLimit)
            return std::unexpected(too_large);
        std::uint64_t written = 0;
        for (;;) {
            auto read = opened->next(deadline);
            // The only successful way out: a timeout, a cancellation or a transport error in the
            // middle is reported as a failure, with the pieces written so far left in fd.
            if (std::holds_alternative<sorvi::net::StreamEnd>(read)) return {};
            auto piece = std::get_if<sorvi::net::StreamPiece>(&read);
            if (!piece) {
                if (auto http = std::get_if<sorvi::net::HttpError>(&read)) return std::unexpected(http->display());
                // next() answers with its own variant, so these two cases are rebuilt as a
                // StreamError to reuse the wording in `failed`.
                return std::unexpected(failed(std::holds_alternative<sorvi::net::TimedOut>(read)
                                                  ? sorvi::net::StreamError(sorvi::net::TimedOut{})
                                                  : sorvi::net::StreamError(sorvi::net::Cancelled{})));
            }
            written += piece->bytes.size();
            // Tested before the write, so no more than kPackageLimit bytes are handed to the file.
            if (written > up::kPackageLimit) return std::unexpected(too_large);
            if (int e = platform::write_all(*platform::posix_file_layer(), fd, piece->bytes))
                return std::unexpected(std::string("could not write the archive: ") + std::strerror(e));
        }
    };
    return up::Updater::build(
        std::move(c), std::move(fetch), std::move(download),
        [](std::string_view a, std::string_view b) { return sorvi::flytt::newer_version(a, b); }, bundles);
}

}  // namespace sorvi::oppdatering
