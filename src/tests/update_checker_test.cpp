// The update checker against a release server over TLS at the product's
// update host, with keys and signatures made by minisign itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "net_test_server.h"
#include "platform/shell/updater.h"
#include "sorvi/oppdatering/config.h"
#include "sorvi/oppdatering/oppdatering.h"
#include "file_text.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
namespace up = platform::shell::updater;
using sorvi::oppdatering::Checker;
using sorvi::oppdatering::CheckResult;
using sorvi::oppdatering::OppdateringStatus;
using sorvi::oppdatering::Tilstand;

// ASSERT_EQ needs a function returning void, and on failure it leaves only run: the caller goes on
// with whatever files exist. The command's output is thrown away, so the command line itself is
// what a failure prints.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

std::string base64(const std::string& bin) {
    // The encoded length from libsodium counts the closing NUL it writes, so the string starts one
    // character too long: 3 bytes give a length of 5, and 4 characters remain after the pop_back.
    std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// A key pair made by minisign, without a password.
struct Key {
    fs::path pub, sec;
    std::string pub_text() const { return read_file(pub); }
    // Signs `file` with the trusted comment; `legacy` signs the file itself
    // rather than its BLAKE2b hash.
    std::string sign(const fs::path& file, const std::string& trusted, bool legacy = false) const {
        const fs::path sig = file.string() + ".minisig";
        // One payload is signed several times to the same path. Removing the last result first
        // means that a failed minisign run cannot pass off an earlier signature as the new one.
        fs::remove(sig);
        // The trusted comment is given with -t and is itself covered by a signature, which is why
        // the tests can treat it as a statement of version and platform.
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec.string() + "' -m '" + file.string() +
            "' -x '" + sig.string() + "' -t '" + trusted + "'");
        return read_file(sig);
    }
};

Key make_key(const fs::path& dir, const std::string& name) {
    Key k{dir / (name + ".pub"), dir / (name + ".key")};
    // minisign does not overwrite an existing secret key unless forced, and one test calls this
    // repeatedly with the same name, so the old pair has to go first.
    fs::remove(k.pub);
    fs::remove(k.sec);
    run("minisign -G -W -p '" + k.pub.string() + "' -s '" + k.sec.string() + "'");
    return k;
}

// Takes the last word of the first line, where minisign prints the key id. For "a b C1\n" the
// newline is at 6 and the last space before it at 3, so substr(4, 2) gives "C1".
std::string key_id_text(const Key& k) {
    const std::string t = k.pub_text();
    const auto nl = t.find('\n');
    return t.substr(t.rfind(' ', nl) + 1, nl - t.rfind(' ', nl) - 1);
}

// Holds two key pairs made once for the whole suite, since each pair costs a minisign run.
// "release" is the pair the updater is configured with; "other" is equally valid but must be
// refused. The tests only read them, so they can run in any order.
class Keys : public ::testing::Test {
protected:
    // The folder comes first because both pairs are written into it, and a Key holds only paths:
    // its texts are read from disk at each use, so the folder must outlive the keys.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("i39-keys");
        release_ = new Key(make_key(dir_->path(), "release"));
        other_ = new Key(make_key(dir_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete release_;
        delete other_;
        delete dir_;
    }
    static inline test::TempDir* dir_ = nullptr;
    static inline Key* release_ = nullptr;
    static inline Key* other_ = nullptr;
};

TEST_F(Keys, SignaturesMadeByMinisignAreCheckedAsTheToolMeansThem) {
    const fs::path file = dir_->path() / "payload";
    write_file(file, "the archive's bytes\n");
    auto key = up::read_public_key(release_->pub_text());
    ASSERT_TRUE(key) << key.error();
    const std::string hashed = release_->sign(file, "vokra 2.0.0 linux-x86_64");
    const std::string legacy = release_->sign(file, "vokra 2.0.0 linux-x86_64", true);
    const std::string foreign = other_->sign(file, "vokra 2.0.0 linux-x86_64");
    // Only the comment's text changes, at equal length. The signature over the archive still
    // holds, so this row passes unless the separate signature over the comment is checked too.
    std::string forged_comment = hashed;
    forged_comment.replace(forged_comment.find("2.0.0"), 5, "9.0.0");

    struct Case {
        const char* name;
        std::string data, signature;
        std::string error;  // empty: accepted
    };
    // Each refusal has its own wording. The "other key" row signs the right bytes, so its error
    // must speak of the key and not of changed data, and both signature kinds must notice a
    // changed payload.
    const std::vector<Case> cases = {
        {"prehashed", read_file(file), hashed, ""},
        {"legacy", read_file(file), legacy, ""},
        {"changed data", "the archive's bytes!\n", hashed, "does not match the archive"},
        {"changed data, legacy", "x", legacy, "does not match the archive"},
        {"other key", read_file(file), foreign, "not by the release key"},
        {"changed trusted comment", read_file(file), forged_comment, "trusted comment's signature"},
        {"not a signature", read_file(file), "hello\n", "not a minisign signature"},
    };
    for (const auto& c : cases) {
        // On success verify hands back the trusted comment, which the caller can then compare with
        // the release on offer; on failure it gives an error text, of which only a telling part is
        // matched here.
        auto r = up::verify(*key, c.data, c.signature);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, "vokra 2.0.0 linux-x86_64") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

TEST_F(Keys, AKeyIdWithALeadingZeroIsReadAndMatched) {
    // minisign prints the id without leading zeros; make keys until one has
    // fewer than 16 digits (one in sixteen does).
    std::optional<Key> short_key;
    // With a chance of one in sixteen per key, 400 tries all miss with a probability of
    // (15/16)^400, about 6 in 10^12, so the bound only stops an endless loop.
    for (int i = 0; i < 400 && !short_key; ++i) {
        Key k = make_key(dir_->path(), "short");
        // Key copies paths, not contents, and the next make_key would replace those files. Ending
        // the loop at the first match keeps short_key pointing at the pair that was found.
        if (key_id_text(k).size() < 16) short_key = k;
    }
    ASSERT_TRUE(short_key);
    auto key = up::read_public_key(short_key->pub_text());
    ASSERT_TRUE(key);
    // Reading the text as a hexadecimal number makes the lost zeros irrelevant: "0AB" and "AB" are
    // both 171. The id is compared as a number for the same reason.
    const std::uint64_t printed = std::stoull(key_id_text(*short_key), nullptr, 16);
    EXPECT_EQ(key->id, printed);
    nlohmann::json section = {{"endpoints", {"https://oppdatering.vokra.no/stabil/latest.json"}},
                              {"pubkey", base64(short_key->pub_text())}};
    // The section counts as the program's own only if its public key carries the expected id and
    // it names an endpoint. An id off by one or an empty endpoint list is enough to refuse it.
    EXPECT_TRUE(sorvi::oppdatering::updater_config_is_own(&section, printed));
    EXPECT_FALSE(sorvi::oppdatering::updater_config_is_own(&section, printed + 1));
    section["endpoints"] = nlohmann::json::array();
    EXPECT_FALSE(sorvi::oppdatering::updater_config_is_own(&section, printed));
}

// Archives made by Python's tarfile, which writes any name it is given.
TEST(ReleaseArchive, NothingIsWrittenOutsideTheNewFolder) {
    test::TempDir tmp("i39-archive");
    struct Case {
        const char* name;
        // The text is pasted into the Python script as it stands, so it must be a valid Python
        // list; kind is 'f' for a file, 'l' for a symbolic link and 'c' for a character device.
        const char* members;  // Python: a list of (name, kind, target)
        bool ok;
    };
    // A link to a neighbour inside the folder is accepted. The two link rows differ in order of
    // harm: one writes to a name below a link, the other to the link's own name, which would
    // follow it to /tmp/i39-escape if the link were opened rather than refused.
    const std::vector<Case> cases = {
        {"plain", "[('vokra/bin/vokra','f',''),('vokra/lib/libx.so.1','f',''),('vokra/lib/libx.so','l','libx.so.1')]", true},
        {"parent folder", "[('vokra/../../escape','f','')]", false},
        {"absolute name", "[('/tmp/i39-escape','f','')]", false},
        {"through a link", "[('vokra/out','l','/tmp'),('vokra/out/i39-escape','f','')]", false},
        {"over a link", "[('vokra/out','l','/tmp/i39-escape'),('vokra/out','f','')]", false},
        {"a device", "[('vokra/dev','c','')]", false},
    };
    // One Python run writes every case's archive (a0.tar.gz, a1.tar.gz, ...).
    std::string py = "import io,sys,tarfile\ncases=[";
    // Every list gets a comma after it, the last one too, which Python allows. Case order fixes
    // the archive number, so the loop below can find each archive by its index.
    for (const auto& c : cases) py += std::string(c.members) + ",";
    // Regular files hold the single byte 'x'; links and devices have size 0. TarInfo takes the
    // names unchanged, so ".." and leading slashes reach the unpacker as written.
    py += "]\n"
          "for j,members in enumerate(cases):\n"
          "  t=tarfile.open(sys.argv[1]+'/a%d.tar.gz'%j,'w:gz')\n"
          "  for n,k,target in members:\n"
          "    i=tarfile.TarInfo(n)\n"
          "    i.type={'f':tarfile.REGTYPE,'l':tarfile.SYMTYPE,'c':tarfile.CHRTYPE}[k]\n"
          "    i.linkname=target\n"
          "    d=b'x' if k=='f' else b''\n"
          "    i.size=len(d)\n"
          "    t.addfile(i,io.BytesIO(d))\n"
          "  t.close()\n";
    write_file(tmp.path() / "make.py", py);
    run("python3 '" + (tmp.path() / "make.py").string() + "' '" + tmp.path().string() + "'");
    for (std::size_t j = 0; j < cases.size(); ++j) {
        const auto& c = cases[j];
        const fs::path dest = tmp.path() / "out";
        // All cases unpack to the same folder, so a link or file left by the previous case would
        // change what the next one tests.
        fs::remove_all(dest);
        auto r = up::unpack_tar_gz(read_file(tmp.path() / ("a" + std::to_string(j) + ".tar.gz")), dest);
        EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());
        // The name "vokra/../../escape" goes from out/vokra up to out and then to the temporary
        // folder, so this is exactly where that entry would land. The absolute and link cases
        // share the path checked next.
        EXPECT_FALSE(fs::exists(tmp.path() / "escape")) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/i39-escape")) << c.name;
        // The link must keep its relative target, or it would point back to the unpacking folder
        // once the tree is moved.
        if (c.ok) { EXPECT_EQ(fs::read_symlink(dest / "vokra" / "lib" / "libx.so"), "libx.so.1"); }
    }
}

TEST(ReleaseNotes, OneLineForTheBanner) {
    // The unit "word, " is six characters, so 50 of them make 300. Twenty-six units fill 156
    // characters, and without the last comma and space 154 remain, the length expected below.
    const std::string words = [] {
        std::string s;
        while (s.size() < 300) s += "word, ";
        return s;
    }();
    const std::string solid(300, 'x');
    struct Case {
        std::string notes;
        std::optional<std::string> line;
    };
    // Markers and empty lines are skipped until a line has text; with none the result is nullopt.
    // A line over 160 characters is cut at a late space, as at 158 in the "bc" row. In the row
    // with 50 a's the only space is too early to use, so the cut falls at 160: 50 + 1 + 109. The
    // last row puts a two-byte letter after the cut.
    const std::vector<Case> cases = {
        {"## 2.0: Faster dictation\n\n- more", "2.0: Faster dictation"},
        {"- \n* Second bullet\r\n", "Second bullet"},
        {"\u2022 Bullet point", "Bullet point"},
        {"", std::nullopt},
        {"###\n\u2022 \n- \n", std::nullopt},
        {solid, std::string(160, 'x') + "\u2026"},
        // Cut at the last space within the first 160 characters (offset 156),
        // trailing punctuation and spaces removed.
        {words, words.substr(0, 154) + "\u2026"},
        {std::string(158, 'a') + " bc", std::string(158, 'a') + "\u2026"},
        {std::string(50, 'a') + " " + std::string(150, 'b'), std::string(50, 'a') + " " + std::string(109, 'b') + "\u2026"},
        {std::string(170, 'e') + "\u00e6", std::string(160, 'e') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(sorvi::oppdatering::notat_linje(c.notes), c.line) << c.notes;
}

// A release server at the update host, an install folder of version 1.0.0
// and a checker over both.
struct Rig {
    // The handlers run on the server's threads while the test changes what is served, so the
    // manifest, its status and the archives are read under mu_. Routes are registered before
    // start, and the install folder is filled before any checker can see it.
    explicit Rig(const Key& release) : release_(&release) {
        server_.routes().Get("/stabil/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(mu_);
            if (manifest_status_ != 200) {
                res.status = manifest_status_;
                return;
            }
            res.set_content(manifest_.dump(), "application/json");
        });
        server_.routes().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu_);
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/gzip");
        });
        // A file sent in two halves with `halfway` run between them.
        server_.routes().Get(R"(/halves/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string body;
            {
                // The archive is copied out and the lock released before the content provider
                // runs. The halfway callback may wait for seconds, and holding mu_ that long would
                // block other requests.
                std::lock_guard lk(mu_);
                body = files_.at(req.matches[1]);
            }
            res.set_content_provider(body.size(), "application/gzip",
                                     [this, body](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                         // The provider is called again with the offset reached so
                                         // far. An 11-byte body sends 5 bytes at offset 0, then
                                         // runs halfway, then sends the other 6 from offset 5.
                                         const std::size_t half = body.size() / 2;
                                         if (off == 0) return sink.write(body.data(), half);
                                         if (halfway) halfway(half);
                                         return sink.write(body.data() + off, body.size() - off);
                                     });
        });
        // An archive that says it holds more than any release may.
        server_.routes().Get("/huge.tar.gz", [](const httplib::Request&, httplib::Response& res) {
            // The declared length is one byte over the limit, the smallest size that must be
            // refused. The provider produces zeros in 64 KiB blocks, so no archive of that size
            // has to be held in memory.
            res.set_content_provider(up::kPackageLimit + 1, "application/gzip",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         const std::string zeros(1 << 16, '\0');
                                         return sink.write(zeros.data(), zeros.size());
                                     });
        });
        server_.start();
        install_ = tmp_.path() / "opt" / "vokra";
        write_file(install_ / "VERSION", "1.0.0\n");
        write_file(install_ / "bin" / "vokra", "old program");
        // The id becomes part of the temporary package's name, so a fixed value lets a test
        // predict the path .vokra.pakke-777.
        bundles_.process_id = 777;
    }

    // A release archive of `version`, signed with `comment`.
    void publish(const std::string& version, const std::string& comment, const Key& key) {
        const fs::path src = tmp_.path() / ("release-" + version);
        write_file(src / "vokra" / "VERSION", version + "\n");
        write_file(src / "vokra" / "bin" / "vokra", "new program " + version);
        // The archive must carry the owner's execute bit, since a test checks that the installed
        // program still has it.
        fs::permissions(src / "vokra" / "bin" / "vokra", fs::perms::owner_all | fs::perms::group_read);
        const fs::path archive = tmp_.path() / ("vokra-" + version + ".tar.gz");
        // -C makes the entries begin with "vokra/" rather than with the temporary path, the layout
        // the install folder is replaced from.
        run("tar -C '" + src.string() + "' -czf '" + archive.string() + "' vokra");
        const std::string sig = key.sign(archive, comment);
        // The slow work with tar and minisign is done before the lock; only the two changes the
        // handlers can see are made under it, so no request finds a new manifest without its
        // archive.
        std::lock_guard lk(mu_);
        files_[archive.filename().string()] = read_file(archive);
        manifest_ = {{"version", version},
                     {"notes", "# What is new\n- Faster"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", "https://oppdatering.vokra.no/files/" + archive.filename().string()}, {"signature", sig}}}}}};
    }

    // The host callbacks capture this Rig, so the checker must be destroyed before it. The tests
    // get that by declaring the Rig first.
    std::unique_ptr<Checker> checker(std::shared_ptr<platform::Clock> clock = platform::default_clock()) {
        sorvi::oppdatering::CheckerHost h;
        h.version = "1.0.0";
        h.checks_enabled = [] { return true; };
        h.forced_off = [] { return false; };
        h.runs_from_install = [] { return true; };
        h.build_updater = [this] { return updater(); };
        h.emit = [this](const OppdateringStatus& s) { events_.push_back(s); };
        h.sync_tray = [this] { ++tray_syncs_; };
        h.clock = std::move(clock);
        return std::make_unique<Checker>(std::move(h));
    }

    // The configured addresses keep the real host name, and only the connection goes to the local
    // port. The server's own certificate is the trusted root, so TLS still checks the certificate
    // against the update host.
    std::expected<up::Updater, std::string> updater() {
            nlohmann::json section = {{"endpoints", {"https://oppdatering.vokra.no/stabil/latest.json"}},
                                      {"pubkey", base64(release_->pub_text())}};
            return sorvi::oppdatering::build_updater(section, "1.0.0", install_, bundles_,
                                                     [this](sorvi::net::ClientBuilder& b) {
                                                         b.root_certificates(tls_.pem);
                                                         b.connect_to("oppdatering.vokra.no", 443, "127.0.0.1",
                                                                      static_cast<std::uint16_t>(server_.port()));
                                                     });
    }

    const Key* release_;
    test::TempDir tmp_{"i39-update"};
    platform::system::ScriptedBundles bundles_;
    fs::path install_;
    std::mutex mu_;
    // By default the server offers the running version with no builds, which is the plain "up to
    // date" answer until publish replaces it.
    nlohmann::json manifest_ = {{"version", "1.0.0"}, {"platforms", nlohmann::json::object()}};
    int manifest_status_ = 200;
    std::map<std::string, std::string> files_;
    // Runs on a server thread between the two halves. It has to be set before the check starts,
    // since it is read without the lock.
    std::function<void(std::size_t sent)> halfway;
    std::vector<OppdateringStatus> events_;
    int tray_syncs_ = 0;
    net_test::SelfSigned tls_{"oppdatering.vokra.no"};
    // Members are destroyed in reverse order, so the server goes before the mutex, manifest and
    // archives its handlers use. It also has to come after tls_, from which it is built.
    net_test::Server server_{tls_};
};

TEST_F(Keys, ANewerSignedReleaseIsInstalledAndTheStateIsReady) {
    Rig r(*release_);
    r.publish("2.0.0", "vokra 2.0.0 linux-x86_64", *release_);
    auto c = r.checker();
    auto& install_ = r.install_;
    auto& events_ = r.events_;
    // The argument tells whether the user asked for the check. The call returns after the whole
    // path of manifest, download, signature and install, so the folder can be inspected at once.
    EXPECT_EQ(c->check_and_install(false), CheckResult::ready);
    EXPECT_EQ(read_file(install_ / "VERSION"), "2.0.0\n");
    EXPECT_EQ(read_file(install_ / "bin" / "vokra"), "new program 2.0.0");
    EXPECT_NE(fs::status(install_ / "bin" / "vokra").permissions() & fs::perms::owner_exec, fs::perms::none);
    // Nothing is left beside the install folder.
    std::vector<std::string> beside;
    // The new version is put in place beside the old one, so a leftover package, unpacked tree or
    // old copy would show up in this listing.
    for (const auto& e : fs::directory_iterator(install_.parent_path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"vokra"});
    const auto s = c->status();
    EXPECT_EQ(s.tilstand, Tilstand::klar);
    EXPECT_EQ(s.ny_versjon, "2.0.0");
    // The notes are "# What is new\n- Faster"; the status carries just the banner line made from
    // them.
    EXPECT_EQ(s.notater, "What is new");
    EXPECT_FALSE(s.siste_feil);
    ASSERT_TRUE(s.sist_sjekket);
    std::vector<Tilstand> seen;
    for (const auto& e : events_) seen.push_back(e.tilstand);
    // One event is sent per change of state, in this order, and the tray is refreshed once for
    // each, hence the 3 below.
    EXPECT_EQ(seen, (std::vector<Tilstand>{Tilstand::sjekker, Tilstand::laster, Tilstand::klar}));
    EXPECT_FALSE(events_[1].sist_sjekket);  // not while downloading
    EXPECT_EQ(r.tray_syncs_, 3);
    // The first 48 characters end just inside the fourth key. This fixes the order and names of
    // the leading fields without depending on the time of the check further on.
    EXPECT_EQ(strict_json::to_text(s).substr(0, 48), R"({"aktiv":true,"laast":false,"versjon":"1.0.0","t)");
    // A ready version answers at once, without the network.
    const auto requests = r.server_.seen().size();
    EXPECT_EQ(c->check_and_install(true), CheckResult::ready);
    EXPECT_EQ(r.server_.seen().size(), requests);
}

TEST_F(Keys, RefusedReleasesLeaveTheInstallFolderAlone) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> serve;
        CheckResult result;
        bool siste_feil, uten_bygg;
        // Left out, it means that no failure is shown: rows ending in up_to_date give no reason.
        std::optional<std::string> feil = std::nullopt;  // the reason the page shows
    };
    const std::optional<std::string> signatur = "signatur", sjekk = "sjekk";
    const std::vector<Case> cases = {
        {"bad signature",
         [](Rig& t) {
             t.publish("2.0.0", "vokra 2.0.0 linux-x86_64", *release_);
             // Taken only after publish has returned, because std::mutex cannot be locked twice by
             // one thread.
             std::lock_guard lk(t.mu_);
             // One flipped bit in the last byte changes the archive while its signature and
             // manifest entry stay as published.
             t.files_.begin()->second.back() ^= 1;
         },
         CheckResult::failed, true, false, signatur},
        {"other key", [](Rig& t) { t.publish("2.0.0", "vokra 2.0.0 linux-x86_64", *other_); },
         CheckResult::failed, true, false, signatur},
        // An older release, properly signed, offered as a newer one.
        {"older signed release", [](Rig& t) { t.publish("2.0.0", "vokra 0.9.0 linux-x86_64", *release_); },
         CheckResult::failed, true, false, signatur},
        {"signed for another platform",
         [](Rig& t) { t.publish("2.0.0", "vokra 2.0.0 darwin-aarch64", *release_); }, CheckResult::failed, true,
         false, signatur},
        {"no build for linux-x86_64",
         [](Rig& t) {
             t.publish("2.0.0", "vokra 2.0.0 linux-x86_64", *release_);
             std::lock_guard lk(t.mu_);
             // The build itself is unchanged but listed under another platform. That is not an
             // error: the result is up_to_date, and uten_bygg tells that a newer version exists
             // without a build for this machine.
             t.manifest_["platforms"] = {{"darwin-aarch64", t.manifest_["platforms"]["linux-x86_64"]}};
         },
         CheckResult::up_to_date, false, true},
        {"up to date", [](Rig&) {}, CheckResult::up_to_date, false, false},
        {"server error", [](Rig& t) { t.manifest_status_ = 503; }, CheckResult::failed, true, false, sjekk},
        {"offline", [](Rig& t) { t.server_.stop(); }, CheckResult::failed, true, false, sjekk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new server and install folder, so a changed manifest or a stopped
        // server does not carry over.
        Rig r(*release_);
        c.serve(r);
        auto ch = r.checker();
        const auto& install_ = r.install_;
        EXPECT_EQ(ch->check_and_install(false), c.result);
        const auto s = ch->status();
        EXPECT_EQ(s.tilstand, Tilstand::ingen);
        EXPECT_EQ(s.siste_feil, c.siste_feil);
        EXPECT_EQ(s.uten_bygg, c.uten_bygg);
        EXPECT_EQ(s.feil, c.feil);
        // The failed version is named only when a signature was refused, and it is the manifest's
        // 2.0.0 even where the signed comment says 0.9.0. A failed check names no version.
        EXPECT_EQ(s.feilet_versjon, c.feil == signatur ? std::optional<std::string>("2.0.0") : std::nullopt);
        EXPECT_FALSE(s.ny_versjon);
        // The time is recorded for failed checks too, so even the offline case counts as having
        // checked.
        EXPECT_TRUE(s.sist_sjekket);
        EXPECT_EQ(read_file(install_ / "VERSION"), "1.0.0\n");
        EXPECT_EQ(read_file(install_ / "bin" / "vokra"), "old program");
        std::size_t beside = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(install_.parent_path())) ++beside;
        EXPECT_EQ(beside, 1u);
    }
}

// The manifest is read whole only up to what a manifest may hold; the
// archive goes to a private file beside the install folder as it arrives,
// never past what a release may hold, and the file is gone afterwards.
TEST_F(Keys, TheManifestAndTheArchiveAreHeldToTheirBounds) {
    const auto archive_url = [](Rig& r, const std::string& path) {
        std::lock_guard lk(r.mu_);
        r.manifest_["platforms"]["linux-x86_64"]["url"] = "https://oppdatering.vokra.no" + path;
    };
    const auto name_of = [](Rig& r) {
        std::lock_guard lk(r.mu_);
        return r.files_.begin()->first;
    };
    {
        SCOPED_TRACE("a manifest past its bound");
        Rig r(*release_);
        r.publish("2.0.0", "vokra 2.0.0 linux-x86_64", *release_);
        // The notes alone are as long as the limit, so the JSON around them pushes the manifest
        // past it. The archive is never asked for, as the request list shows.
        r.manifest_["notes"] = std::string(up::kManifestLimit, 'n');
        EXPECT_EQ(r.checker()->check_and_install(false), CheckResult::failed);
        EXPECT_EQ(read_file(r.install_ / "VERSION"), "1.0.0\n");
        for (const auto& seen : r.server_.seen()) EXPECT_FALSE(seen.path.starts_with("/files/")) << seen.path;
    }
    {
        SCOPED_TRACE("an archive past its bound");
        Rig r(*release_);
        r.publish("2.0.0", "vokra 2.0.0 linux-x86_64", *release_);
        archive_url(r, "/huge.tar.gz");
        auto c = r.checker();
        EXPECT_EQ(c->check_and_install(false), CheckResult::failed);
        // A download that breaks its bound has its own reason, distinct from "sjekk" for a failed
        // manifest request and "signatur" for a refused signature.
        EXPECT_EQ(c->status().feil, std::optional<std::string>("nedlasting"));
        EXPECT_EQ(read_file(r.install_ / "VERSION"), "1.0.0\n");
        std::size_t beside = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(r.install_.parent_path())) ++beside;
        EXPECT_EQ(beside, 1u);
    }
    {
        SCOPED_TRACE("an archive written as it arrives");
        Rig r(*release_);
        r.publish("2.0.0", "vokra 2.0.0 linux-x86_64", *release_);
        archive_url(r, "/halves/" + name_of(r));
        // The package lies in the parent of the install folder, with the scripted process id in
        // its name.
        const fs::path package = r.install_.parent_path() / ".vokra.pakke-777";
        std::uintmax_t size_at_half = 0;
        fs::perms mode{};
        r.halfway = [&](std::size_t half) {
            std::error_code ec;
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < bound && fs::file_size(package, ec) < half)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            size_at_half = fs::file_size(package, ec);
            // The mode has to be read here, while the download is held up, because the package is
            // gone once the check returns. symlink_status looks at the path itself and does not
            // follow a link.
            mode = fs::symlink_status(package, ec).permissions();
        };
        EXPECT_EQ(r.checker()->check_and_install(false), CheckResult::ready);
        EXPECT_EQ(read_file(r.install_ / "VERSION"), "2.0.0\n");
        EXPECT_GT(size_at_half, 0u);
        EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
        // Asking through symlink_status also catches a dangling link, which a plain exists on the
        // path would report as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(package)));
    }
}

TEST_F(Keys, LockedOrSwitchedOffChecksDoNothing) {
    Rig r(*release_);
    r.publish("2.0.0", "vokra 2.0.0 linux-x86_64", *release_);
    struct Case {
        bool enabled, forced_off, installed, manual;
        CheckResult result;
    };
    // A manual check overrides the user's own setting, as the last row shows, but neither a forced
    // lock nor a program outside its install folder. All rows share one Rig, and the only one that
    // installs comes last.
    const std::vector<Case> cases = {
        {false, false, true, false, CheckResult::skipped},
        {true, true, true, true, CheckResult::skipped},
        {true, false, false, true, CheckResult::skipped},
        {false, false, true, true, CheckResult::ready},
    };
    for (const auto& c : cases) {
        sorvi::oppdatering::CheckerHost h;
        h.version = "1.0.0";
        h.checks_enabled = [&c] { return c.enabled; };
        h.forced_off = [&c] { return c.forced_off; };
        h.runs_from_install = [&c] { return c.installed; };
        h.build_updater = [&r] { return r.updater(); };
        Checker ch(h);
        EXPECT_EQ(ch.check_and_install(c.manual), c.result);
        const auto s = ch.status();
        // laast means that the user cannot change the outcome, so it ignores the enabled setting;
        // aktiv needs the setting on and no lock. The second row gives laast true and aktiv false
        // although checks are enabled.
        EXPECT_EQ(s.laast, c.forced_off || !c.installed);
        EXPECT_EQ(s.aktiv, c.enabled && !s.laast);
        if (c.result == CheckResult::skipped) { EXPECT_FALSE(s.sist_sjekket); }
    }
}

// Simulated time that moves only when the checker sleeps.
class SteppingClock final : public platform::Clock {
public:
    // Both clocks add the same offset, so elapsed and wall time always agree; a fixed start makes
    // the runs repeatable.
    steady_time now() const override { return steady_time{} + t_; }
    system_time system_now() const override { return system_time{std::chrono::seconds(1'700'000'000)} + t_; }
    // Returns at once after moving time on, so hours of waiting cost nothing. The longest single
    // sleep is kept to show how finely a wait is divided.
    void sleep_for(std::chrono::nanoseconds d) override {
        longest = std::max(longest, d);
        t_ += d;
    }
    std::chrono::nanoseconds longest{0};

private:
    std::chrono::nanoseconds t_{0};
};

TEST_F(Keys, ChecksRunAfter180SecondsThenEvery14400OrAfterAFailure1800) {
    auto clock = std::make_shared<SteppingClock>();
    const auto start = clock->system_now();
    std::vector<std::int64_t> at;
    sorvi::oppdatering::CheckerHost h;
    h.version = "1.0.0";
    h.checks_enabled = [] { return true; };
    h.forced_off = [] { return false; };
    h.runs_from_install = [] { return true; };
    h.clock = clock;
    platform::system::ScriptedBundles bundles;
    // The first and third checks fail (no updater), the others find the
    // running version.
    h.build_updater = [&]() -> std::expected<up::Updater, std::string> {
        // Records when each check begins, in seconds since the start. As the entry is added first,
        // the size is 1 at the first check, and the odd counts are the failing ones.
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->system_now() - start).count());
        if (at.size() % 2 == 1) return std::unexpected(std::string("offline"));
        up::Config c;
        c.endpoints = {"https://oppdatering.vokra.no/latest.json"};
        c.pubkey = base64(release_->pub_text());
        c.running_version = "1.0.0";
        // The updater is given its own fetch functions, so no server is needed. The manifest names
        // the running version, the comparison "1.0.0" > "1.0.0" is false, and the download
        // function is therefore not reached.
        return up::Updater::build(
            c, [](const std::string&, std::chrono::milliseconds) -> std::expected<std::string, std::string> {
                return R"({"version":"1.0.0"})";
            },
            [](const std::string&, std::chrono::milliseconds, int) -> std::expected<void, std::string> {
                return std::unexpected(std::string("offline"));
            },
            [](std::string_view a, std::string_view b) { return a > b; }, bundles);
    };
    Checker ch(h);
    ch.run(4);
    // The waits add up to 180, 1980, 16380 and 18180 seconds: a failure is followed by 1800, a
    // completed check by 14400.
    EXPECT_EQ(at, (std::vector<std::int64_t>{180, 180 + 1800, 180 + 1800 + 14400, 180 + 1800 + 14400 + 1800}));
    // Waits are cut into sleeps of at most 60 seconds, so the first 180 take at least three, and
    // the checker can look at its state in between.
    EXPECT_EQ(clock->longest, std::chrono::seconds(60));
}

}  // namespace
