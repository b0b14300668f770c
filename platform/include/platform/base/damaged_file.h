#pragma once
// A store whose file was damaged (cut short, garbled, a byte that is no
// UTF-8): the file is kept aside whole before anything is written over it,
// what could still be read is kept, and the user is told which store, how
// many of its records were kept and where the damaged file now is.
//
// Reports made before the program has a window to tell them in wait for
// the teller (set_teller) and go to it in their order.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "platform/base/private_file.h"

namespace platform::damaged {

// The window's event of a report: {"store", "file", "kept_as", "kept"}.
inline constexpr std::string_view kEvent = "store-damaged";

struct Report {
    std::string store;                 // the page's name of the store: "historikk", "ordliste", "mapper", ...
    std::filesystem::path file;        // the store's file
    std::filesystem::path kept_as;     // the damaged file as kept aside
    std::size_t kept = 0;              // records still read and kept
    bool operator==(const Report&) const = default;
};

nlohmann::json event_payload(const Report& r);

// "<file>.korrupt-<unix seconds>", with "-2", "-3" ... after it when taken.
std::filesystem::path aside_name(const std::filesystem::path& file, std::int64_t unix_seconds);

// Copies the damaged file byte for byte to aside_name (owner-only, never
// over a file that is there); gives the copy's path. An error's code is the
// system's errno.
std::expected<std::filesystem::path, FileError> keep_aside(const std::filesystem::path& file,
                                                           std::int64_t unix_seconds);

// keep_aside for a damaged file the program leaves where it is (it is
// read again at each start): a copy already kept with the same bytes is
// the one given, so each start does not add another. Threads that find the
// same file damaged at once keep one copy.
std::expected<std::filesystem::path, FileError> keep_once(const std::filesystem::path& file,
                                                          std::int64_t unix_seconds);

// The usual road for a store written whole: keeps the damaged `file` aside
// (keep_aside, the time of the system's clock), writes `text` (what was
// still read, in the store's form) over it as a private file and reports
// it. Nothing is written where the file could not be kept aside; where the
// write fails, the damaged file stays and is read again next time. Without
// a text (nothing of it could be read) the damaged file goes once kept.
//
// One repair of a file at a time: a thread that read the damaged bytes
// while another repaired them finds the repair done (the file holds what
// it wrote, or is gone as it left it) and gets that report, with no second
// copy and no second write. Given `found` (the bytes the caller read as
// damaged), a file that has changed since is neither kept aside nor
// written over (an error, EAGAIN) unless that repair made the change.
std::expected<Report, FileError> repair(const std::filesystem::path& file, std::string store, std::size_t kept,
                                        std::optional<std::string_view> text,
                                        std::optional<std::string_view> found = std::nullopt);

// Logs the report and hands it to the teller (from any thread); one equal
// to a report made before is dropped.
void report(Report r);
// The teller of the window; the reports made before it go to it at once.
// An empty function sets none (reports wait again).
void set_teller(std::function<void(const Report&)> teller);
// Every report of the process so far, in order (tests).
std::vector<Report> reports();
// Forgets the reports and the teller (tests).
void reset_for_tests();

}  // namespace platform::damaged
