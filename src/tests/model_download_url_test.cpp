// Downloads from an address: every ending of the transfer against a raw
// server that answers byte for byte as each case scripts it, the rate
// window on made-up instants, content ranges and the SHA-256 check.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fakes/model_host.h"
#include "fakes/raw_http_server.h"
#include "managers/model/download/download.h"
#include "platform/base/private_file.h"

namespace {
using namespace managers::model;
using namespace managers::model::download;
using fakes::RawConnection;
using fakes::RawHttpServer;
using fakes::RawRequest;
using namespace std::chrono;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here; tests that care ask exists().
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next call reads it. What was there before is replaced.
void write_file(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The i / 13 term keeps the text from repeating every 26 letters: i = 0 gives a, i = 1 gives
    // h, and i = 26 gives (182 + 2) % 26 = 2, so c and not a again. A piece joined 26 bytes off
    // does not pass for the right one.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

std::string sha_of(const std::string& bytes, const std::filesystem::path& scratch) {
    write_file(scratch, bytes);
    return *sha256_file(scratch);
}

// How the scripted server answers a download.
enum class Serve {
    Honest,            // 200 or 206 with a correct Content-Range
    IgnoreRange,       // always 200 with the whole file
    NoContentRange,    // 206 without Content-Range
    WrongContentRange, // 206 starting one byte late
    Status416,
    Status503,
    NoHead,            // reads the request, never answers
    HoldBody,          // the head and half the body, then nothing
    EarlyClose,        // Content-Length of the whole, half the body, then close
    CloseShort,        // no Content-Length, half the body, close
    Oversend,          // no Content-Length, the body twice, close
    WrongLength,       // Content-Length one more than the rest
};

// Plays one ending of a transfer. The range asked for picks the part to send, and mode decides how
// far the answer is true to it. With 5000 bytes and "bytes=1000-", from is 1000 and rest holds
// 4000 bytes.
void answer(const RawRequest& req, RawConnection& c, const std::string& content, Serve mode) {
    std::uint64_t from = 0;
    if (auto r = req.header("range")) from = std::stoull(r->substr(6));
    const bool ranged = req.header("range").has_value() && mode != Serve::IgnoreRange;
    // substr() throws for a start beyond the end, so the start is capped; a range at or past the
    // end gives an empty rest.
    const std::string rest = content.substr(std::min<std::size_t>(from, content.size()));
    const std::string whole = std::to_string(content.size());
    auto ok_head = [&](std::vector<std::pair<std::string, std::string>> extra) {
        if (ranged) {
            extra.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(content.size() - 1) + "/" + whole);
            return RawHttpServer::head(206, "Partial Content", extra);
        }
        return RawHttpServer::head(200, "OK", extra);
    };
    const std::string& body = ranged ? rest : content;
    switch (mode) {
        case Serve::Honest:
        case Serve::IgnoreRange:
            c.send(ok_head({{"Content-Length", std::to_string(body.size())}}) + body);
            return;
        case Serve::NoContentRange:
            c.send(RawHttpServer::head(206, "Partial Content", {{"Content-Length", std::to_string(rest.size())}}) + rest);
            return;
        // For a range from 1000 the header reads "bytes 1001-9/5000". The end makes no sense
        // either, but the client's complaint is about the start alone.
        case Serve::WrongContentRange:
            c.send(RawHttpServer::head(206, "Partial Content",
                                       {{"Content-Length", std::to_string(rest.size())},
                                        {"Content-Range", "bytes " + std::to_string(from + 1) + "-9/" + whole}}) +
                   rest);
            return;
        case Serve::Status416:
            c.send(RawHttpServer::head(416, "Range Not Satisfiable", {{"Content-Length", "0"}}));
            return;
        case Serve::Status503:
            c.send(RawHttpServer::head(503, "Service Unavailable", {{"Content-Length", "0"}}));
            return;
        case Serve::NoHead:
            c.hold();
            return;
        case Serve::HoldBody:
            c.send(ok_head({{"Content-Length", std::to_string(body.size())}}) + body.substr(0, body.size() / 2));
            c.hold();
            return;
        // The head promises the full length, so the close shows up as a failed request. Without a
        // length, as in CloseShort, a close is the regular end of an HTTP body, and a size known
        // beforehand is what reveals the loss.
        case Serve::EarlyClose:
            c.send(ok_head({{"Content-Length", std::to_string(body.size())}}) + body.substr(0, body.size() / 2));
            c.close();
            return;
        case Serve::CloseShort:
            c.send(ok_head({{"Connection", "close"}}) + body.substr(0, body.size() / 2));
            c.close();
            return;
        case Serve::Oversend:
            c.send(ok_head({{"Connection", "close"}}) + body + body);
            c.close();
            return;
        case Serve::WrongLength:
            c.send(ok_head({{"Content-Length", std::to_string(body.size() + 1)}}) + body);
            c.close();
            return;
    }
}

// content is declared before sha because the digest is taken from it. The partial file does not
// exist until a test or a download writes it. The numbers in the tests are worked from the 5000
// bytes: half is 2500, and 4000 are left after the first 1000.
struct AddressDownload : testing::Test {
    fakes::TestModelHost t;
    std::filesystem::path partial = t.root.path() / "model.bin.partial";
    std::string content = pattern(5000);
    std::string sha = sha_of(content, t.root.path() / "scratch");
};

// Each case sets up what is on disk, lets the server answer one way, and checks the result, the
// partial file and the Range header sent. The partial file is kept where the transfer broke off
// and could go on later, and removed where the answer contradicts the range or the known size. A
// wrong advertised length is the exception: it is an error, but the 1000 bytes stay.
TEST_F(AddressDownload, EveryEndingOfTheTransfer) {
    struct Case {
        const char* what;
        Serve serve;
        std::size_t partial_before;     // bytes of the content already in the partial file
        bool expected_size;              // the caller knows the size
        bool checksum;                   // the caller knows the SHA-256
        std::string error;               // empty: completed
        enum { Whole, Kept, Gone } after;
        std::optional<std::string> range;  // the Range header sent, when one is expected
    };
    const std::string url_text = "http://127.0.0.1:";  // the port is filled in below
    // In the last row 4000 bytes are left and 4001 are advertised; with the 1000 on disk that
    // makes the 5001 of the message.
    std::vector<Case> cases = {
        {"fresh, honest", Serve::Honest, 0, false, true, "", Case::Whole, std::nullopt},
        {"resume, honest", Serve::Honest, 1000, false, true, "", Case::Whole, "bytes=1000-"},
        {"resume, server ignores the range", Serve::IgnoreRange, 1000, true, true, "", Case::Whole, "bytes=1000-"},
        {"no Content-Range", Serve::NoContentRange, 1000, false, true,
         "server returned Content-Range starting at None, expected 1000", Case::Gone, "bytes=1000-"},
        {"Content-Range one late", Serve::WrongContentRange, 1000, false, true,
         "server returned Content-Range starting at Some(1001), expected 1000", Case::Gone, "bytes=1000-"},
        {"416 with nothing to check against", Serve::Status416, 1000, true, true,
         "server object ends before the expected size (HTTP 416)", Case::Gone, "bytes=1000-"},
        {"416 without a checksum", Serve::Status416, 1000, false, false,
         "server object ends before the expected size (HTTP 416)", Case::Gone, "bytes=1000-"},
        {"503 keeps the partial file", Serve::Status503, 1000, false, true, "server returned HTTP 503 Service Unavailable",
         Case::Kept, "bytes=1000-"},
        {"no response head", Serve::NoHead, 1000, false, true, "no response within 0.3s from ", Case::Kept, "bytes=1000-"},
        {"body held open", Serve::HoldBody, 0, false, true, "transfer stalled: no data for 0.3s", Case::Kept, std::nullopt},
        {"early close", Serve::EarlyClose, 0, false, true, "request failed: ", Case::Kept, std::nullopt},
        {"close short of the known size", Serve::CloseShort, 0, true, true,
         "download incomplete: expected 5000 bytes, got 2500", Case::Gone, std::nullopt},
        {"more than the known size", Serve::Oversend, 0, true, true, "server sent more than the expected 5000 bytes",
         Case::Gone, std::nullopt},
        {"advertised size differs", Serve::WrongLength, 1000, true, true, "server advertises 5001 bytes, expected 5000",
         Case::Kept, "bytes=1000-"},
    };
    // What each failure is told to the user as, named where it is made.
    using K = user_errors::DownloadFailure;
    const std::map<std::string, K> kinds = {
        {"no Content-Range", K::HubRefused},         {"Content-Range one late", K::HubRefused},
        {"416 with nothing to check against", K::HubRefused}, {"416 without a checksum", K::HubRefused},
        {"503 keeps the partial file", K::HubRefused}, {"no response head", K::NoNetwork},
        {"body held open", K::NoNetwork},             {"early close", K::CutShort},
        {"close short of the known size", K::CutShort}, {"more than the known size", K::HubRefused},
        {"advertised size differs", K::HubRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawHttpServer server([&](const RawRequest& req, RawConnection& conn) { answer(req, conn, content, c.serve); });
        // The cases share one partial path, so what the last one left must go, or the next would
        // resume from it.
        std::filesystem::remove(partial);
        if (c.partial_before) write_file(partial, content.substr(0, c.partial_before));
        t.events.clear();
        // The waits the two cases of a silent server end on; the rest get time to spare.
        const bool silent = c.serve == Serve::NoHead || c.serve == Serve::HoldBody;
        // Both limits get the same value, and the message tells which one ran out: no response
        // before the head, a stall after it.
        t.host.timings.response_timeout = t.host.timings.stall_limit = silent ? milliseconds(300) : seconds(10);
        UrlDownload job{"m", server.url("/m.bin"), partial,
                        c.expected_size ? std::optional<std::uint64_t>(content.size()) : std::nullopt,
                        c.checksum ? std::optional<std::string>(sha) : std::nullopt, {}};
        auto r = download_url(t.host, job);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(*r, DownloadOutcome::Completed);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
            ASSERT_TRUE(kinds.contains(c.what));
            EXPECT_EQ(r.error().kind, kinds.at(c.what)) << r.error().text;
        }
        switch (c.after) {
            case Case::Whole: EXPECT_EQ(read_all(partial), content); break;
            case Case::Kept: EXPECT_TRUE(std::filesystem::exists(partial)); break;
            case Case::Gone: EXPECT_FALSE(std::filesystem::exists(partial)); break;
        }
        server.stop();
        auto reqs = server.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].header("range"), c.range);
        // A compressed body would have other byte counts than the file, and Range offsets would no
        // longer fit, so the client must not offer to take one.
        EXPECT_EQ(reqs[0].header("accept-encoding"), std::nullopt);
    }
}

// The caller gives no size here. The total of 5000 comes from the answer to the range request, and
// 1000 of 5000 makes the 20.0 percent of the first event, which counts just the bytes already on
// disk.
TEST_F(AddressDownload, ResumeReportsTheBytesOnDiskFirstWithANullRate) {
    RawHttpServer server([&](const RawRequest& req, RawConnection& c) { answer(req, c, content, Serve::Honest); });
    write_file(partial, content.substr(0, 1000));
    auto r = download_url(t.host, {"m", server.url("/m.bin"), partial, std::nullopt, sha, {}});
    ASSERT_TRUE(r) << r.error().text;
    auto progress = t.events.payloads("model-download-progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().dump(),
              R"({"bytes_per_sec":null,"downloaded":1000,"model_id":"m","percentage":20.0,"total":5000})");
    EXPECT_EQ(progress.back()["downloaded"], 5000);
    EXPECT_EQ(t.events.folded_names(),
              (std::vector<std::string>{"model-download-progress", "model-verification-started",
                                        "model-verification-completed"}));
}

// Neither the caller nor the head gives a size, and the close marks the end. The total of zero
// stands for unknown, and the percentage stays 0.0 instead of being divided by it.
TEST_F(AddressDownload, WithoutAKnownTotalProgressCarriesZero) {
    RawHttpServer server([&](const RawRequest&, RawConnection& c) {
        c.send(RawHttpServer::head(200, "OK", {{"Connection", "close"}}) + content);
        c.close();
    });
    auto r = download_url(t.host, {"m", server.url("/m.bin"), partial, std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(r) << r.error().text;
    for (const auto& p : t.events.payloads("model-download-progress")) {
        EXPECT_EQ(p["total"], 0);
        EXPECT_EQ(p["percentage"], 0.0);
    }
}

// With 5000 of 5000 bytes on disk there is nothing to fetch. No server is set up for the address,
// and the events hold no progress, just the check of the digest.
TEST_F(AddressDownload, FullSizePartialIsVerifiedWithoutARequest) {
    write_file(partial, content);
    auto r = download_url(t.host, {"m", "http://127.0.0.1:9/never", partial, content.size(), sha, {}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(t.events.names(), (std::vector<std::string>{"model-verification-started", "model-verification-completed"}));
}

TEST_F(AddressDownload, OversizedPartialStartsAgainAndA416WithOnlyAChecksumIsChecked) {
    RawHttpServer server([&](const RawRequest& req, RawConnection& c) {
        // A request with a Range gets 416 and one without gets the file, so one server plays both
        // halves of the test. In the second half the full file is on disk, so the range would
        // start at 5000, its end.
        answer(req, c, content, req.header("range") ? Serve::Status416 : Serve::Honest);
    });
    // Five bytes over the known 5000: the file cannot be a part of the right one, so it is dropped
    // and the request goes out without a Range.
    write_file(partial, content + "extra");
    ASSERT_TRUE(download_url(t.host, {"m", server.url("/a"), partial, content.size(), sha, {}}));
    EXPECT_FALSE(server.requests().back().header("range"));
    EXPECT_EQ(read_all(partial), content);
    // The whole file is there already, the server says 416: the checksum decides.
    auto again = download_url(t.host, {"m", server.url("/a"), partial, std::nullopt, sha, {}});
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, DownloadOutcome::Completed);
}

TEST_F(AddressDownload, CancelStopsTheWaitAtOnceAndKeepsThePartialFile) {
    RawHttpServer server([&](const RawRequest& req, RawConnection& c) { answer(req, c, content, Serve::HoldBody); });
    // Far above the five seconds allowed below, so a quick return comes from the cancel and not
    // from the stall limit.
    t.host.timings.stall_limit = seconds(30);
    platform::CancellationToken token;
    // Cancelled once the half the server sends is on disk, however slowly the
    // machine gets there; the wait for the rest must end at the cancel.
    std::atomic<steady_clock::time_point> cancelled_at{};
    std::thread canceller([&] {
        server.wait_requests(1);
        const auto give_up = steady_clock::now() + seconds(20);
        // The pause sits in the step of the loop, so break skips it. A file not there yet sets ec
        // and counts as not ready. After 20 seconds the cancel goes out anyway, to keep the test
        // from hanging.
        for (std::error_code ec; steady_clock::now() < give_up; std::this_thread::sleep_for(milliseconds(5))) {
            const auto size = std::filesystem::file_size(partial, ec);
            if (!ec && size >= 2500) break;
        }
        // Taken before the cancel, so the measured time covers the whole reaction to it.
        cancelled_at = steady_clock::now();
        token.cancel();
    });
    auto r = download_url(t.host, {"m", server.url("/a"), partial, std::nullopt, sha, token});
    const auto returned = steady_clock::now();
    canceller.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, DownloadOutcome::Cancelled);
    EXPECT_LT(returned - cancelled_at.load(), seconds(5));
    EXPECT_EQ(read_all(partial), content.substr(0, 2500));
}

// One fault layer is put under the host and armed anew for each case. Disk-full errors, the
// quota's included, remove the partial file, which gives its space back; another write error keeps
// it.
TEST_F(AddressDownload, AFullDiskEndsTheDownloadAndRemovesItsPartialFile) {
    RawHttpServer server([&](const RawRequest& req, RawConnection& c) { answer(req, c, content, Serve::Honest); });
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    t.host.files = faulty;
    // A full disk on the first write, on a later one, on the quota and at the sync.
    struct Case {
        platform::FaultyFileLayer::Step step;
        int nth, err;
        std::string text;
    };
    for (const Case& c : {Case{platform::FaultyFileLayer::Step::write, 1, ENOSPC, "No space left on device (os error 28)"},
                          Case{platform::FaultyFileLayer::Step::write, 3, ENOSPC, "No space left on device (os error 28)"},
                          Case{platform::FaultyFileLayer::Step::write, 2, EDQUOT, "Disk quota exceeded (os error 122)"},
                          Case{platform::FaultyFileLayer::Step::fsync, 1, ENOSPC, "No space left on device (os error 28)"}}) {
        write_file(partial, content.substr(0, 1000));
        faulty->fail(c.step, c.nth, c.err);
        faulty->set_short_write(700);
        auto r = download_url(t.host, {"m", server.url("/a"), partial, std::nullopt, sha, {}});
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), (user_errors::DownloadError{user_errors::DownloadFailure::DiskFull, c.text}));
        EXPECT_FALSE(std::filesystem::exists(partial)) << c.text;
    }
    // Any other failed write keeps the partial file to resume from.
    write_file(partial, content.substr(0, 1000));
    // The first write adds 700 bytes to the 1000 on disk and the second fails, which is why 1700
    // are expected below.
    faulty->fail(platform::FaultyFileLayer::Step::write, 2, EIO);
    auto r = download_url(t.host, {"m", server.url("/a"), partial, std::nullopt, sha, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (user_errors::DownloadError{user_errors::DownloadFailure::Failed, "Input/output error (os error 5)"}));
    EXPECT_EQ(read_all(partial), content.substr(0, 1700));
    // Short writes are written on until the piece is whole.
    faulty->clear();
    // At most seven bytes a write makes at least 715 writes for 5000 bytes, so ignoring the count
    // a write returns would lose most of the file.
    faulty->set_short_write(7);
    std::filesystem::remove(partial);
    ASSERT_TRUE(download_url(t.host, {"m", server.url("/a"), partial, std::nullopt, sha, {}}));
    EXPECT_EQ(read_all(partial), content);
}

TEST_F(AddressDownload, AnAddressOffTheModelHostsIsRefused) {
    auto r = download_url(t.host, {"m", "https://example.com/m.bin", partial, std::nullopt, std::nullopt, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (user_errors::DownloadError{user_errors::DownloadFailure::NotAllowedHost, "host not allowed: example.com"}));
}

TEST_F(AddressDownload, TheBuildsModelHostsAreAdmitted) {
    t.host.addresses.model_file_base = "https://models.example.no/files";
    t.host.addresses.asset_base = "https://assets.example.no";
    EXPECT_TRUE(download_client(t.host, "https://models.example.no/files/ggml-small.bin"));
    EXPECT_TRUE(download_client(t.host, "https://assets.example.no/acme/x/r/f.gguf"));
    EXPECT_TRUE(download_client(t.host, "https://huggingface.co/NbAiLab/x/resolve/r/f.bin"));
    EXPECT_EQ(download_client(t.host, "https://example.no/f").error().text, "host not allowed: example.no");
    // The same host was admitted over https, so this one is refused for its scheme, with a message
    // of its own.
    EXPECT_EQ(download_client(t.host, "http://models.example.no/files/f").error().text,
              "only https (or http to loopback) is allowed");
}

// The rate is the newest count minus the oldest one kept, divided by the time between them, and
// there is none until they lie a second apart. The instants are made up, so the test does not wait
// and the results are exact.
TEST(RateWindow, CoversTheLastFiveSecondsAndNeverLessThanOne) {
    const SteadyTime t0{};
    auto at = [&](double s) { return t0 + duration_cast<steady_clock::duration>(duration<double>(s)); };
    RateWindow w(1000);
    EXPECT_EQ(w.sample(1000, at(0)), std::nullopt);  // nothing beyond the base yet: not even recorded
    EXPECT_EQ(w.sample(2000, at(0.0)), std::nullopt);
    EXPECT_EQ(w.sample(2500, at(0.5)), std::nullopt);
    // (4000 - 2000) / 1.0, counted from the sample at 0.0; the base of 1000 is not a sample and
    // plays no part.
    EXPECT_DOUBLE_EQ(*w.sample(4000, at(1.0)), 2000.0);
    EXPECT_DOUBLE_EQ(*w.sample(12000, at(5.0)), 2000.0);
    // At 6.0 the samples of 0.0 and 0.5 go (the next ones are 5 s old or
    // more); the one of 1.0 stays, being followed by the one of 5.0.
    EXPECT_DOUBLE_EQ(*w.sample(15000, at(6.0)), (15000.0 - 4000.0) / 5.0);
    EXPECT_EQ(w.sample(16000, at(0.2)), std::nullopt);  // a clock before the oldest sample
    RateWindow down(0);
    down.sample(500, at(0));
    // The count fell from 500 to 100 in two seconds; the rate stops at zero instead of going to
    // -200.
    EXPECT_DOUBLE_EQ(*down.sample(100, at(2)), 0.0);
}

// The start is the number between "bytes " and the first dash. Spaces before the unit, a plus sign
// and a missing dash pass; a capital in the unit, an empty number or a space inside it do not.
// 18446744073709551616 is 2 to the 64th, one more than the type holds, and gives nothing rather
// than wrapping to 0.
TEST(ContentRange, FirstBytePosition) {
    std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"bytes 1000-4999/5000", 1000}, {"  bytes 7-8/9 ", 7},      {"bytes +12-", 12},   {"bytes 5", 5},
        {"Bytes 1-2/3", std::nullopt},  {"bytes -5/9", std::nullopt}, {"bytes x-1", std::nullopt},
        {"items 1-2", std::nullopt},    {"bytes 18446744073709551616-", std::nullopt}, {"bytes 1 2-3", std::nullopt}};
    for (auto [v, start] : cases) EXPECT_EQ(content_range_start(v), start) << v;
}

// The empty file must give a digest too. The 56 letters of the third input are the shortest length
// whose padding no longer fits the same 64-byte block: 56 + 1 + 8 = 65. The million letters run
// through many blocks.
TEST(Verification, Fips180Vectors) {
    platform::testing::TempDir dir;
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / "f", c.input);
        EXPECT_EQ(sha256_file(dir.path() / "f"), c.digest) << c.input.size();
    }
}

// Without a digest the check passes even though the file is missing, yet both events are sent, so
// the page sees the same course. A failed check has a start and no completion. A file that does
// not match is removed, since adding to it could not make it right.
TEST(Verification, OutcomesEventsAndWhatIsLeftOnDisk) {
    fakes::TestModelHost t;
    const auto f = t.root.path() / "f.partial";
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = abc;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        bool present;
        std::optional<std::string> expected;
        std::string error;
        bool kept;
    } cases[] = {
        {"match", true, abc, "", true},
        {"no digest, no file opened", false, std::nullopt, "", false},
        {"upper case does not match", true, upper, "Download verification failed for model m: file is corrupt. Please retry.",
         false},
        {"vanished file", false, abc,
         "Failed to verify download for model m: No such file or directory (os error 2). Please retry.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(f);
        if (c.present) write_file(f, "abc");
        std::vector<std::string> seen;
        DownloadEvents ev = [&](const DownloadEvent& e) {
            seen.push_back(std::holds_alternative<VerificationStarted>(e) ? "started" : "completed");
        };
        auto r = verify_download(t.host, f, "m", c.expected, ev);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
            EXPECT_EQ(seen, (std::vector<std::string>{"started", "completed"}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), (user_errors::DownloadError{user_errors::DownloadFailure::NotVerified, c.error}));
            EXPECT_EQ(seen, std::vector<std::string>{"started"});
        }
        EXPECT_EQ(std::filesystem::exists(f), c.kept);
    }
    // The hashing is handed to this hook. Here it throws instead of running the work, and the
    // exception must come back as an error value. That says nothing about the bytes, so the file
    // is kept.
    t.host.blocking = [](std::function<void()>) { throw std::runtime_error("pool gone"); };
    write_file(f, "abc");
    auto panicked = verify_download(t.host, f, "m", abc, {});
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error().text, "SHA256 task panicked: pool gone");
    EXPECT_TRUE(std::filesystem::exists(f));
}

TEST(Progress, JsonFormsAndNoDivisionByZero) {
    auto p = DownloadProgress::make("m", 5, 0, std::nullopt);
    EXPECT_EQ(p.percentage, 0.0);
    // The array form goes by position: model, downloaded, total, percentage, rate.
    EXPECT_EQ(DownloadProgress::from_json(nlohmann::json::parse(R"(["m",5,10,50.0,12.5])")),
              DownloadProgress::make("m", 5, 10, 12.5));
    EXPECT_EQ(DownloadProgress::from_json(nlohmann::json::parse(p.to_json().dump())), p);
    // An object with fields left out gives nothing, not a progress filled up with zeros.
    EXPECT_EQ(DownloadProgress::from_json(nlohmann::json::parse(R"({"model_id":"m"})")), std::nullopt);
}

}  // namespace
