// Feedback against a scripted feedback function over TLS at the back end's
// host: the report and its form byte for byte, the identity file, and how
// each answer maps to the page's codes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "net_test_server.h"
#include "sorvi/feedback/feedback.h"
#include "file_text.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test::read_file;
using sorvi::feedback::Identity;

TEST(Feedback, ClippingCountsUtf16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two units
    struct Case {
        std::string text;
        std::size_t limit;
        std::string clipped;
    };
    // The emoji is kept or dropped whole, never cut between its two units. After 4998 letters it
    // fills units 4999 and 5000 and stays; after 4999 it would need unit 5001 and goes, leaving a
    // text one unit short of the limit. The three Nordic letters take two bytes but one unit each,
    // so a limit of 2 keeps two letters, or four bytes.
    const std::vector<Case> cases = {
        {std::string(5000, 'a') + emoji, 5000, std::string(5000, 'a')},
        {std::string(4998, 'a') + emoji, 5000, std::string(4998, 'a') + emoji},
        {std::string(4999, 'a') + emoji, 5000, std::string(4999, 'a')},
        {"\xC3\xA6\xC3\xB8\xC3\xA5", 2, "\xC3\xA6\xC3\xB8"},
        {"", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sorvi::feedback::clip_utf16(c.text, c.limit), c.clipped) << c.text.size();
}

TEST(Feedback, TheReportAndItsForm) {
    const Identity id{"0f8fad5b-d9cb-469f-a165-70867728950e", std::string(64, 'a')};
    sorvi::feedback::Diag d{"1.2.3", "Linux 6.1.0", "Ryzen \"7\"", 32, "nb"};
    // U+00A0 counts as blank along with the ASCII spaces, so nothing is left of the message and no
    // report is built.
    EXPECT_FALSE(sorvi::feedback::build_meta(id, " \n\t\u00a0", "x", d));
    // The ends are trimmed, U+3000 included, while the inner line break stays. The contact of 300
    // letters is cut to 200. The secret goes into the report as its SHA-256, not as itself, and
    // the keys come in alphabetical order, which the byte comparison below depends on.
    auto meta = sorvi::feedback::build_meta(id, "  Hei\nder\u3000", std::string(300, 'k'), d);
    ASSERT_TRUE(meta);
    // SHA-256 of the 64 ASCII letters "a".
    EXPECT_EQ(*meta, R"({"consent":{"audio":false,"text":false},"contact":")" + std::string(200, 'k') +
                         R"(","diag":{"app_version":"1.2.3","chip":"Ryzen \"7\"","locale":"nb","os":"Linux 6.1.0","ram_gb":32},)"
                         R"("dictation":null,"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                         R"("install_secret_sha256":"ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",)"
                         R"("kind":"general","message":"Hei\nder","v":1})");
    auto blank_contact = sorvi::feedback::build_meta(id, "x", "   ", d);
    ASSERT_TRUE(blank_contact);
    // A contact of spaces becomes null, not an empty string.
    EXPECT_NE(blank_contact->find(R"("contact":null)"), std::string::npos);
    // The lines end in CRLF, as multipart requires, and the closing boundary has two more hyphens.
    // The boundary is a constant, so the body can be compared whole.
    EXPECT_EQ(sorvi::feedback::multipart_body("{}"),
              "--jybyd-eaezejksgnsouj-4o8g1m\r\n"
              "Content-Disposition: form-data; name=\"meta\"\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "\r\n"
              "{}\r\n"
              "--jybyd-eaezejksgnsouj-4o8g1m--\r\n");
    // The leading numbers of the kernel release are kept and filled up to three: 6.8 gives 6.8.0,
    // and 6.1.0-18-amd64 loses its tail. A release without a number, or no release, gives Unknown.
    struct Os {
        std::optional<std::string_view> release;
        std::string text;
    };
    for (const auto& c : std::vector<Os>{{"6.1.0-18-amd64", "Linux 6.1.0"}, {"6.8", "Linux 6.8.0"},
                                         {"x", "Linux Unknown"}, {std::nullopt, "Linux Unknown"}})
        EXPECT_EQ(sorvi::feedback::os_text(c.release), c.text);
}

TEST(Feedback, TheIdentityFileIsKeptOrRemade) {
    test::TempDir tmp("i39-identity");
    const fs::path file = tmp.path() / "feedback-install.json";
    auto first = sorvi::feedback::load_or_create_identity(tmp.path());
    ASSERT_TRUE(first);
    // The second call has to return the stored identity, not draw a new one.
    EXPECT_EQ(sorvi::feedback::load_or_create_identity(tmp.path()), first);
    EXPECT_EQ(read_file(file), R"({"install_id":")" + first->install_id + R"(","install_secret":")" +
                                   first->install_secret + R"("})");
    // In a version 4 UUID character 14 is the version and character 19 the variant, one of 8, 9, a
    // and b: in 0f8fad5b-d9cb-469f-a165-70867728950e they are 4 and a.
    EXPECT_EQ(first->install_id[14], '4');
    EXPECT_NE(std::string("89ab").find(first->install_id[19]), std::string::npos);
    struct Case {
        std::string stored;
        bool kept;
    };
    // Marks a stored identity: a remade one has a new secret, so comparing with this tells whether
    // the file was kept.
    const std::string secret(64, 'c');
    // An upper-case install_id and an unknown key are accepted. A secret in upper case, one of 63
    // characters, an install_id without its last group and text that is not JSON each lead to a
    // new identity.
    const std::vector<Case> cases = {
        {R"({"install_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","install_secret":")" + secret + R"(","x":1})", true},
        {R"({"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e","install_secret":")" + std::string(64, 'C') + R"("})",
         false},
        {R"({"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e","install_secret":")" + std::string(63, 'c') + R"("})",
         false},
        {R"({"install_id":"0f8fad5b-d9cb-469f-a165","install_secret":")" + secret + R"("})", false},
        {"not json", false},
        // Damaged after the identity, which still reads whole: kept.
        {R"({"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e","install_secret":")" + secret + "\",\x01#}]\"{x", true},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.stored;
        // Opened to everyone first, so the 0600 found after a remake must come from the remake and
        // not from the file as it was.
        fs::permissions(file, fs::perms::all);
        auto id = sorvi::feedback::load_or_create_identity(tmp.path());
        ASSERT_TRUE(id) << c.stored;
        EXPECT_EQ(id->install_secret == secret, c.kept) << c.stored;
        if (!c.kept) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.stored;
        }
    }
}

// The back end's feedback function, scripted per case.
struct FeedbackServer {
    FeedbackServer() {
        // The library takes the form apart: what a server reads of it.
        server.routes().Post("/functions/v1/feedback", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            std::string parts;
            for (const auto& [name, f] : req.files) parts += name + "|" + f.content_type + "|" + f.content + "\n";
            bodies.push_back(parts);
            headers.push_back(req.headers);
            res.status = status;
            res.set_content(answer, "application/json");
        });
        server.start();
        host.data_dir = [this]() -> std::expected<fs::path, std::string> { return tmp.path(); };
        host.diag = [] { return sorvi::feedback::Diag{"1.2.3", "Linux 6.1.0", "cpu", 16, "nb"}; };
        host.url = "https://backend.vokra.no/functions/v1/feedback";
        host.beta_token = "abc-0123456789abcdef01234567";
        // Lets the client use the back end's host name: the test certificate is added as a root,
        // and port 443 of that host leads to the local server's port.
        host.adjust = [this](sorvi::net::ClientBuilder& b) {
            b.root_certificates(tls.pem);
            b.connect_to("backend.vokra.no", 443, "127.0.0.1", static_cast<std::uint16_t>(server.port()));
        };
    }
    test::TempDir tmp{"i39-feedback"};
    std::mutex mu;
    int status = 200;
    std::string answer = R"({"ok":true,"ref":"AB12CD"})";
    std::vector<std::string> bodies;
    std::vector<httplib::Headers> headers;
    sorvi::feedback::FeedbackHost host;
    // Built before the server, which is made from it, as members are built in the order of
    // declaration. The server comes last and so is destroyed first, while the lists its handler
    // fills still exist.
    net_test::SelfSigned tls{"backend.vokra.no"};
    net_test::Server server{tls};
};

TEST(Feedback, AnswersMapToThePagesCodes) {
    struct Case {
        int status;
        std::string answer;
        std::expected<std::string, std::string> result;
    };
    // A 200 succeeds here only with ok true and a text ref, and that ref is the result. Of the
    // other statuses 400 and 413 give avvist, 429 gives grense, and 201 and 502 give server, even
    // though the 201 carries a good answer.
    const std::vector<Case> cases = {
        {200, R"({"ok":true,"ref":"AB12CD","extra":1})", "AB12CD"},
        {200, R"({"ok":false,"ref":"AB12CD"})", std::unexpected(std::string("server"))},
        {200, R"({"ok":true})", std::unexpected(std::string("server"))},
        {200, R"({"ok":true,"ref":null})", std::unexpected(std::string("server"))},
        {200, "not json", std::unexpected(std::string("server"))},
        {201, R"({"ok":true,"ref":"AB12CD"})", std::unexpected(std::string("server"))},
        {400, "{}", std::unexpected(std::string("avvist"))},
        {413, "{}", std::unexpected(std::string("avvist"))},
        {429, "{}", std::unexpected(std::string("grense"))},
        {502, "{}", std::unexpected(std::string("server"))},
    };
    // One server and one data folder serve all the cases, so the identity made by the first send
    // is reused by the rest.
    FeedbackServer f;
    for (const auto& c : cases) {
        f.status = c.status;
        f.answer = c.answer;
        EXPECT_EQ(sorvi::feedback::sorvi_send_tilbakemelding(f.host, "Hei", ""), c.result) << c.status << c.answer;
    }
    // One part named "meta", the fixed boundary, the token; no key, no login.
    ASSERT_EQ(f.bodies.size(), cases.size());
    const auto& h = f.headers.front();
    EXPECT_EQ(h.find("Content-Type")->second, "multipart/form-data; boundary=jybyd-eaezejksgnsouj-4o8g1m");
    EXPECT_EQ(h.find("x-vokra-beta")->second, "abc-0123456789abcdef01234567");
    EXPECT_EQ(h.count("Authorization"), 0u);
    EXPECT_EQ(h.count("apikey"), 0u);
    const auto id = sorvi::feedback::load_or_create_identity(f.tmp.path());
    ASSERT_TRUE(id);
    const auto meta = sorvi::feedback::build_meta(*id, "Hei", "", f.host.diag());
    EXPECT_EQ(f.bodies.front(), "meta|application/json; charset=utf-8|" + *meta + "\n");
    EXPECT_EQ(f.bodies.front(), f.bodies.back());  // the same identity every time

    // Nothing is sent for an empty message, yet the identity exists.
    EXPECT_EQ(sorvi::feedback::sorvi_send_tilbakemelding(f.host, " \n ", "x"), std::unexpected(std::string("tom")));
    EXPECT_EQ(f.bodies.size(), cases.size());
    // Addresses outside the back end are refused before sending.
    f.host.url = "https://elsewhere.example/functions/v1/feedback";
    EXPECT_EQ(sorvi::feedback::sorvi_send_tilbakemelding(f.host, "Hei", ""), std::unexpected(std::string("server")));
    f.host.url = "https://backend.vokra.no/functions/v1/feedback";
    // With nobody listening the send fails before an answer comes, which is nett; server stands
    // for an unusable answer or a refused address.
    f.server.stop();
    EXPECT_EQ(sorvi::feedback::sorvi_send_tilbakemelding(f.host, "Hei", ""), std::unexpected(std::string("nett")));
}

}  // namespace
