// A model download that fails, as the page of the real program hears of it:
// the command's answer and the failure event name what the user can act on
// in the window's language, and the event carries the failure's kind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <httplib.h>

#include <mutex>
#include <random>

#include "headless_program.h"
#include "model_file_bytes.h"
#include "net_test_server.h"
#include "sorvi/eier/delete_owner.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The page's failure events of the model's download so far.
std::vector<Json> failure_events(const test::PageSession& page, const std::string& model_id) {
    std::vector<Json> out;
    for (const auto& e : page.events())
        if (e.value("event", "") == "model-download-failed" && e["payload"].value("model_id", "") == model_id)
            out.push_back(e["payload"]);
    return out;
}

// Waits for the model's failure event that tells the page `line`.
bool told(test::PageSession& page, const std::string& model_id, const std::string& line) {
    return page.wait_event(
        [&](const Json& e) {
            return e.value("event", "") == "model-download-failed" && e["payload"].value("model_id", "") == model_id &&
                   e["payload"].value("message", "") == line;
        },
        60s);
}

// Downloads "small" in each window language: refused with the language's
// line, as the answer and as the failure event of `kind`, naming no URL
// builder.
void refused_in_each_language(test::PageSession& page, const std::vector<std::pair<std::string, std::string>>& lines,
                              const std::string& kind) {
    for (const auto& [language, line] : lines) {
        SCOPED_TRACE(language);
        ASSERT_EQ(page.call_args("change_app_language_setting", Json{{"language", language}}).status, 200);
        auto r = page.call_args("download_model", Json{{"modelId", "small"}}, 60s);
        EXPECT_EQ(r.status, 400) << r.text;
        EXPECT_EQ(r.body, Json(line)) << r.text;
        ASSERT_TRUE(told(page, "small", line)) << Json(failure_events(page, "small")).dump();
        for (const auto& failed : failure_events(page, "small")) {
            if (failed.value("message", "") != line) continue;
            EXPECT_EQ(failed.value("kind", ""), kind) << failed;
            EXPECT_EQ(failed.dump().find("scheme"), std::string::npos) << failed;
        }
    }
}

// The built-in Whisper files come from the product's model-file host, and
// none is set: the download is refused before any request, in words.
TEST(ModelDownloadWords, ABuiltInWhisperFileWithoutAFileHostIsRefusedInTheWindowsLanguage) {
    test::HeadlessProgram vokra;
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.log();
    refused_in_each_language(*page,
                             {{"nb", "Denne modellen kan ikke lastes ned: ingen adresse å hente modellfiler fra er satt."},
                              {"en", "This model cannot be downloaded: no address to fetch model files from is set."}},
                             "ingen_adresse");
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

// An address for model files stored by an earlier version as it was typed,
// unchecked: each download says what the user can act on, in the window's
// language, and never the transfer's own English. Setting such an address
// is refused at once, saying why; one that can be used is stored and used.
TEST(ModelDownloadWords, AnAddressForModelFilesIsCheckedWhenSetAndNamedWhenADownloadRefusesIt) {
    test::HeadlessProgram::Options options;
    options.prepare = [](const fs::path& data) {
        const Json settings = {{"settings", {{"sorvi", {{"engine", {{"model_file_host", "http://127.0.0.1:1/a b"}}}}}}}};
        ASSERT_TRUE(platform::write_private_file(data / "settings_store.json", settings.dump()));
    };
    test::HeadlessProgram vokra(std::move(options));
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.log();
    const std::string refused_host =
        "Vokra henter ikke modeller fra adressen for modellfiler. Sjekk den under Innstillinger › Avansert.";
    const struct {
        const char* model_id;
        std::string line, kind;
    } downloads[] = {
        {"small", refused_host, "adresse_avvist"},
        {"no-such-model", "Vokra kjenner ikke den modellen.", "ukjent_modell"},
    };
    for (const auto& d : downloads) {
        SCOPED_TRACE(d.model_id);
        auto r = page->call_args("download_model", Json{{"modelId", d.model_id}}, 60s);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, Json(d.line)) << r.text;
        ASSERT_TRUE(told(*page, d.model_id, d.line)) << Json(failure_events(*page, d.model_id)).dump();
        EXPECT_EQ(failure_events(*page, d.model_id).back().value("kind", ""), d.kind);
    }

    const std::string not_https = "Adressen for modellfiler må begynne med https:// (http:// bare til denne maskinen).";
    const std::string not_an_address =
        "Adressen for modellfiler er ikke en gyldig nettadresse: skriv den som https://vert/mappe, uten mellomrom, ? eller #.";
    const std::string credentials = "Adressen for modellfiler kan ikke inneholde brukernavn eller passord.";
    const struct {
        std::string address, line;  // line empty: stored
    } settings[] = {
        {"file:///etc", not_https},
        {"ftp://files.example.com/whisper", not_https},
        {"http://files.example.com/whisper", not_https},
        {" https://files.example.com/whisper", not_an_address},
        {"https://files.example.com/a b", not_an_address},
        {"https://files.example.com/whisper?key=1", not_an_address},
        {"https://", not_an_address},
        {"https://user:secret@files.example.com/whisper", credentials},
        {"https://files.example.com/whisper/", ""},
        {"http://127.0.0.1:1/whisper", ""},
    };
    for (const auto& c : settings) {
        SCOPED_TRACE(c.address);
        const std::string before = page->call("get_sorvi_settings").body["engine"].dump();
        auto r = page->call_args("set_sorvi_settings", Json{{"patch", {{"engine", {{"model_file_host", c.address}}}}}});
        const Json engine = page->call("get_sorvi_settings").body["engine"];
        if (c.line.empty()) {
            EXPECT_EQ(r.status, 200) << r.text;
            EXPECT_EQ(engine["model_file_host"], c.address);
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, Json(c.line)) << r.text;
            EXPECT_EQ(engine.dump(), before);
        }
    }
    // The address in force is asked, and nothing answers at its port.
    auto r = page->call_args("download_model", Json{{"modelId", "small"}}, 60s);
    EXPECT_EQ(r.body, Json("Ingen kontakt med nettet. Sjekk tilkoblingen og prøv igjen.")) << r.text;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

// A built-in Whisper file from a file host: what is not a model file is
// neither kept nor pinned; the first model file is pinned; a changed file is
// refused as changed, also after the model is deleted, until the user
// renews the pin.
TEST(ModelDownloadWords, AFileHostsFileIsKeptAndPinnedOnlyAsAModelAndRenewedOnlyWhenAsked) {
    std::mutex mu;
    std::string served;
    net_test::Server host;
    host.routes().Get("/filer/ggml-small.bin", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lk(mu);
        res.set_content(served, "application/octet-stream");
    });
    host.start();
    const auto serve = [&](std::string bytes) {
        std::lock_guard lk(mu);
        served = std::move(bytes);
    };
    test::HeadlessProgram vokra;
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.log();
    ASSERT_EQ(page->call_args("change_app_language_setting", Json{{"language", "nb"}}).status, 200);
    auto set = page->call_args("set_sorvi_settings", Json{{"patch", {{"engine", {{"model_file_host", host.url("/filer")}}}}}});
    ASSERT_EQ(set.status, 200) << set.text;
    const fs::path models = vokra.data_dir() / "models";
    const auto pinned = [&]() -> std::string {
        auto text = platform::read_file(models / "ggml-small.bin.pin");
        return text ? Json::parse(*text).value("sha256", "") : "";
    };
    const auto download = [&]() { return page->call_args("download_model", Json{{"modelId", "small"}}, 60s); };

    std::mt19937 rng(1);
    std::string noise(300'000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    serve(noise);
    auto refused = download();
    EXPECT_EQ(refused.status, 400) << refused.text;
    const std::string wrong = "Filen som ble lastet ned, er ikke en modell Vokra kan bruke, og ble ikke tatt i bruk.";
    EXPECT_NE(refused.text.find(wrong), std::string::npos) << refused.text;
    ASSERT_TRUE(told(*page, "small", wrong));
    EXPECT_EQ(failure_events(*page, "small").back().value("kind", ""), "feil_format");
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin"));
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin.partial"));
    EXPECT_EQ(pinned(), "");
    auto info = page->call_args("get_model_info", Json{{"modelId", "small"}});
    EXPECT_EQ(info.body.value("is_downloaded", true), false) << info.text;

    const std::string first = test::whisper_bin_bytes(40'000, 'a');
    serve(first);
    auto kept = download();
    ASSERT_EQ(kept.status, 200) << kept.text;
    EXPECT_EQ(pinned(), sorvi::eier::sha256_hex(first));

    ASSERT_EQ(page->call_args("delete_model", Json{{"modelId", "small"}}).status, 200);
    serve(test::whisper_bin_bytes(40'000, 'b'));
    auto changed = download();
    EXPECT_EQ(changed.status, 400) << changed.text;
    const std::string other = "Filen på nettet er en annen enn den som ble lastet ned første gang, og ble ikke tatt i bruk.";
    ASSERT_TRUE(told(*page, "small", other));
    EXPECT_EQ(failure_events(*page, "small").back().value("kind", ""), "endret");
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin"));
    EXPECT_EQ(pinned(), sorvi::eier::sha256_hex(first));

    ASSERT_EQ(page->call_args("renew_model_pin", Json{{"modelId", "small"}}).status, 200);
    auto renewed = download();
    ASSERT_EQ(renewed.status, 200) << renewed.text;
    EXPECT_EQ(pinned(), sorvi::eier::sha256_hex(test::whisper_bin_bytes(40'000, 'b')));
    auto foreign = page->call_args("renew_model_pin", Json{{"modelId", "no-such-model"}});
    EXPECT_EQ(foreign.status, 400) << foreign.text;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

// The model-file host the user named answers, but without the file: the
// line names that address, not the model hub.
TEST(ModelDownloadWords, AFileHostWithoutTheFileIsToldAsTheAddressOfModelFiles) {
    net_test::Server host;
    host.start();  // no route: every file is a 404
    test::HeadlessProgram vokra;
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.log();
    auto set = page->call_args("set_sorvi_settings", Json{{"patch", {{"engine", {{"model_file_host", host.url("/filer")}}}}}});
    ASSERT_EQ(set.status, 200) << set.text;
    refused_in_each_language(
        *page,
        {{"nb", "Adressen for modellfiler ga ikke denne filen. Sjekk at adressen under Innstillinger › Avansert er riktig."},
         {"en", "The address of model files did not give this file. Check that the address under Settings › Advanced is right."}},
        "adresse_uten_fil");
    EXPECT_NE(vokra.log().find("server returned HTTP 404"), std::string::npos) << vokra.log();
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

// Choosing, deleting and renewing a model the program does not know answer
// in the window's language; the refusal's own text is in the log.
TEST(ModelDownloadWords, CommandsOnAnUnknownModelAnswerInTheWindowsLanguage) {
    test::HeadlessProgram vokra;
    auto page = vokra.settled_page(true);
    ASSERT_TRUE(page) << vokra.log();
    const std::pair<const char*, const char*> lines[] = {
        {"nb", "Vokra kjenner ikke den modellen."},
        {"en", "Vokra does not know that model."},
    };
    for (const auto& [language, line] : lines) {
        ASSERT_EQ(page->call_args("change_app_language_setting", Json{{"language", language}}).status, 200);
        for (const char* command : {"delete_model", "renew_model_pin", "set_active_model"}) {
            SCOPED_TRACE(std::string(command) + " " + language);
            auto r = page->call_args(command, Json{{"modelId", "nosuch"}}, 30s);
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, Json(line)) << r.text;
        }
    }
    EXPECT_NE(vokra.log().find("Model not found: nosuch"), std::string::npos) << vokra.log();
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
