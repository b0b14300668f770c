// The command catalogue: built from the handler's table, equal to its golden
// file, every named type once and complete, and every argument's type the
// one the handler's decoder reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "commands/catalogue.h"
#include "command_frame/type_expressions.h"
#include "command_frame/handler.h"
#include "command_frame/services.h"
#include "command_states.h"
#include "golden.h"
#include "platform/testing/shell_double.h"
#include "settings/store.h"
#include "settings_support.h"

namespace {

using namespace command_frame;
using commands::CommandDescription;
using command_frame::Json;
using commands::ResultDescription;

// The two halves belong together: a description names a struct or enum by reference, and the
// registry is where that name leads to the full type.
struct Built {
    TypeRegistry registry;
    std::vector<CommandDescription> commands;
};

// Built on the first call and shared by the tests afterwards, so tests read it through const and
// copy what they want to change.
const Built& built() {
    static const Built b = [] {
        Built x;
        // Filling the registry is a side effect of building the list, so the descriptions'
        // references can be looked up in x.registry once this returns.
        x.commands = commands::command_catalogue(x.registry);
        return x;
    }();
    return b;
}

// The reference points into the static catalogue and stays valid for the whole run. An unknown
// name throws, which fails the test at the misspelt name instead of reading a wrong entry.
const CommandDescription& command(std::string_view name) {
    for (const auto& c : built().commands)
        if (c.name == name) return c;
    throw std::logic_error("no command " + std::string(name));
}

// A type that isn't a reference gives "", so a comparison with an expected name fails without a
// bad variant access.
std::string ref(const TypeDescription& t) {
    auto* r = std::get_if<ReferenceType>(&t.kind);
    return r ? r->name : "";
}

TEST(CommandCatalogue, EqualsItsGoldenFile) {
    golden::expect_matches(commands::catalogue_json(built().commands, built().registry), "command_catalogue.json");
}

TEST(CommandCatalogue, FollowsTheHandlersTableAndHoldsEveryTypeOnce) {
    const auto& b = built();
    const auto& table = command_frame::command_table();
    // Has to stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(b.commands.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(b.commands[i].name, table[i].name);
        EXPECT_EQ(b.commands[i].asynchronous, table[i].async) << table[i].name;
        std::vector<std::string> keys;
        // State parameters are supplied by the process and not sent by the page, so they are left
        // out of the keys that the described arguments must match.
        for (const auto& p : table[i].params)
            if (p.kind == command_frame::Param::Kind::arg) keys.emplace_back(p.key);
        std::vector<std::string> sent;
        // The catalogue holds names in snake case while the handler reads camel case: base_url is
        // compared as baseUrl. Order counts too, because whole vectors are compared.
        for (const auto& a : b.commands[i].arguments) sent.push_back(commands::camel_case(a.name));
        EXPECT_EQ(sent, keys) << table[i].name;
    }
    EXPECT_TRUE(b.registry.complete());
    EXPECT_EQ(b.registry.size(), b.registry.stored_order().size());
    // The set drops repeats: a stored order of A, B, A has length 3 but only 2 names, so a type
    // stored twice shows up here.
    EXPECT_EQ(std::set<std::string>(b.registry.stored_order().begin(), b.registry.stored_order().end()).size(),
              b.registry.size());
    // A second build into the same registry finds every type and adds none.
    TypeRegistry again = b.registry;
    // Works on a copy because the shared registry is const. The returned list is dropped, as what
    // matters is whether the registry has grown or been reordered.
    commands::command_catalogue(again);
    EXPECT_EQ(again.stored_order(), b.registry.stored_order());
}

TEST(CommandCatalogue, EdgeCasesOfArgumentsAndResults) {
    EXPECT_TRUE(command("get_app_settings").arguments.empty());
    EXPECT_TRUE(command("is_laptop").arguments.empty());
    EXPECT_EQ(command("cancel_operation").result.kind, ResultDescription::Kind::none);
    const auto& theme = command("change_theme_setting").result;
    // The value and error are dereferenced next and are expected for a fallible result, so another
    // kind has to end the test here.
    ASSERT_EQ(theme.kind, ResultDescription::Kind::fallible);
    EXPECT_EQ(*theme.value, unit());
    EXPECT_EQ(*theme.error, primitive(Primitive::string));
    const auto& chat = command("sorvi_mote_chat");
    ASSERT_EQ(chat.arguments.size(), 2u);
    EXPECT_EQ(chat.arguments[1].name, "historikk");
    EXPECT_EQ(ref(*std::get<ListType>(chat.arguments[1].type.kind).item), "ChatTur");
    EXPECT_EQ(ref(*command("sorvi_auth_start").result.error), "AuthError");
    EXPECT_EQ(command("change_post_process_base_url_setting").arguments[1].name, "base_url");

    // LogLevel is described through AppSettings; set_log_level holds a reference.
    const auto& order = built().registry.stored_order();
    // Position in the stored order. A name that isn't stored gets order.size(), so a missing type
    // on the left of the comparisons below makes them fail.
    auto at = [&](std::string_view n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at("LogLevel"), at("AppSettings"));
    EXPECT_EQ(ref(command("set_log_level").arguments[0].type), "LogLevel");
    // Each type stored after the types its fields reach first.
    EXPECT_LT(at("GpuDeviceOption"), at("AvailableAccelerators"));
    EXPECT_LT(at("SporLinje"), at("SporSvar"));
    EXPECT_LT(at("SamtykkeKilde"), at("SamtykkeLagret"));
    EXPECT_LT(at("Percentile"), at("BucketSummary"));

    // JsonValue: untagged, once, referring to itself for arrays and objects.
    const auto* json = built().registry.find("JsonValue");
    ASSERT_NE(json, nullptr);
    const auto& e = std::get<EnumType>(json->inner.kind);
    EXPECT_EQ(e.repr, EnumRepr::untagged);
    // Variants 2, 4 and 5 are indexed below, so the count is asserted first: 4 is the list, 5 the
    // map, and 2 carries an untagged enum of its own.
    ASSERT_EQ(e.variants.size(), 6u);
    EXPECT_EQ(ref(*std::get<ListType>(e.variants[4].fields[0].type->kind).item), "JsonValue");
    EXPECT_EQ(ref(*std::get<MapType>(e.variants[5].fields[0].type->kind).value), "JsonValue");
    EXPECT_EQ(std::get<EnumType>(e.variants[2].fields[0].type->kind).repr, EnumRepr::untagged);
    // The meeting's status is tagged by "steg".
    const auto& status = std::get<EnumType>(built().registry.find("Status")->inner.kind);
    EXPECT_EQ(status.repr, EnumRepr::internal);
    EXPECT_EQ(status.tag, "steg");
}

TEST(CommandCatalogue, LocationsNameOurFilesAndIdsTellTypesApart) {
    // A location that was written by hand or has gone stale after an edit is found here: the file
    // must exist under the source root and be long enough to contain the line.
    for (const auto& [id, t] : built().registry.types()) {
        ASSERT_TRUE(t);
        const auto path = std::filesystem::path(VOKRA_SOURCE_DIR) / t->location.file;
        ASSERT_TRUE(std::filesystem::exists(path)) << t->name << " at " << t->location.text();
        std::ifstream in(path);
        std::string line;
        std::uint32_t lines = 0;
        while (std::getline(in, line)) ++lines;
        // getline also counts a last line without a newline, so a type declared on the file's
        // final line still passes.
        EXPECT_GE(lines, t->location.line) << t->name;
        EXPECT_GT(t->location.column, 0u) << t->name;
        EXPECT_EQ(id, t->id);
    }
    // The same name declared in two places must give two ids, while the id's name part stays the
    // plain "Status" for both.
    EXPECT_NE(type_id("src/a", "Status"), type_id("src/b", "Status"));
    EXPECT_EQ(type_id("src/a", "Status").name, "Status");
}

// ---- against the real handler -------------------------------------------

// A value of the described type, or one of the wrong JSON type (null when
// every JSON value is of the type).
Json sample(const TypeDescription& t, bool wrong);

// Resolves what a reference points to, and calls back into sample for struct fields. The recursion
// ends because an untagged enum gives 1 and a map gives an empty object at once; a struct that
// reached itself through a list or a nullable field would not end.
Json sample_named(const NamedTypeDescription& n, bool wrong) {
    if (auto* s = std::get_if<StructType>(&n.inner.kind)) {
        if (wrong) return "not an object";
        Json o = Json::object();
        for (const auto& f : s->fields)
            if (f.type) o[f.name] = sample(*f.type, false);
        return o;
    }
    if (auto* e = std::get_if<EnumType>(&n.inner.kind)) {
        // JsonValue is such a type: null is a valid value of it, so null doubles as the sign that
        // no wrong value exists. The number 1 is the simple well-typed choice.
        if (e->repr == EnumRepr::untagged) return wrong ? Json(nullptr) : Json(1);
        // The first variant's name as text is the form of a variant without data. The boolean true
        // is neither a name nor an object, so it can't be read as a variant.
        return wrong ? Json(true) : Json(e->variants.front().name);
    }
    return wrong ? Json("x") : Json::object();  // a named map
}

// Picks by the kind held in the variant. With wrong set, the mistake is at the outermost level
// only, so a refusal concerns the argument itself and not something nested in it.
Json sample(const TypeDescription& t, bool wrong) {
    return std::visit(
        [&](const auto& k) -> Json {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Primitive>) {
                if (k == Primitive::string) return wrong ? Json(5) : Json("x");
                if (k == Primitive::bool_) return wrong ? Json("x") : Json(true);
                // The remaining primitives are numbers, and 1 reads as an integer as well as a
                // floating point value.
                return wrong ? Json("x") : Json(1);
            } else if constexpr (std::is_same_v<K, NullableType>) {
                // Null would be accepted for a nullable type, so the wrong value has to come from
                // the inner type: 5 for a nullable string.
                return sample(*k.inner, wrong);
            } else if constexpr (std::is_same_v<K, ListType>) {
                // One item rather than an empty list, so that the item's decoding is exercised as
                // well.
                return wrong ? Json("x") : Json::array({sample(*k.item, false)});
            } else if constexpr (std::is_same_v<K, MapType>) {
                return wrong ? Json("x") : Json::object();
            } else if constexpr (std::is_same_v<K, ReferenceType>) {
                return sample_named(*built().registry.find(k.name), wrong);
            } else {
                // Kinds without a branch of their own give null, which the caller takes as having
                // no wrong value to try.
                return nullptr;
            }
        },
        t.kind);
}

using command_states::placeholder;

// Drops results and keeps just success or the rejection text, which is all the refusal checks
// need. Its wait has no time bound, so it relies on the dispatcher answering each call it accepts.
class Recorder final : public platform::shell::Responder {
public:
    void resolve(Json) override { done(true, ""); }
    void resolve_json_text(std::string) override { done(true, ""); }
    void resolve_bytes(std::string) override { done(true, ""); }
    void reject(Json e) override { done(false, e.is_string() ? e.get<std::string>() : e.dump()); }
    bool answered() const override {
        std::lock_guard lk(mu_);
        return answered_;
    }
    std::pair<bool, std::string> wait() {
        std::unique_lock lk(mu_);
        // The predicate is tested before sleeping, so an answer that arrived before the wait began
        // isn't missed.
        cv_.wait(lk, [&] { return answered_; });
        return {ok_, text_};
    }

private:
    void done(bool ok, std::string text) {
        std::lock_guard lk(mu_);
        answered_ = true;
        ok_ = ok;
        text_ = std::move(text);
        cv_.notify_all();
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool answered_ = false, ok_ = false;
    std::string text_;
};

struct CatalogueAgainstHandler : settings_test::SettingsFixture {};

TEST_F(CatalogueAgainstHandler, WrongTypesAreRefusedByKeyAndWellTypedValuesDecode) {
    platform::testing::ShellDouble shell;
    auto& st = shell.state();
    st.manage(std::make_shared<settings::SettingsHost>(run->host));
    // From here on the owners are placeholders: non-null pointers with no object behind them. A
    // body that ran would use such a pointer, so the calls sent below carry a wrong argument each
    // and must be refused during decoding.
    command_states::manage_manager_placeholders(st);
    st.manage(placeholder<sorvi::ordliste::WordListService>());
    st.manage(placeholder<sorvi::notat::NotesService>());
    st.manage(placeholder<sorvi::mote::MeetingService>());
    st.manage(placeholder<sorvi::mote::MeetingSearchService>());
    st.manage(placeholder<sorvi::mcp::ContextServerService>());
    st.manage(placeholder<sorvi::tjenester::ProductService>());
    st.manage(placeholder<sorvi::kalender::CalendarService>());
    st.manage(placeholder<sorvi::latency::LatencyService>());
    st.manage(placeholder<sorvi::sky::CloudService>());
    command_frame::Dispatcher dispatcher{shell};

    const auto& table = command_frame::command_table();
    std::size_t refused = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& desc = built().commands[i];
        std::vector<const command_frame::Param*> args;
        bool account = false;
        for (const auto& p : table[i].params) {
            if (p.kind == command_frame::Param::Kind::arg) args.push_back(&p);
            else if (p.key == "konto") account = true;
        }
        ASSERT_EQ(args.size(), desc.arguments.size());
        // Completed for all arguments before a wrong one is tried, so a call differs from a valid
        // one in a single key and the refusal has to name that key.
        Json good = Json::object();
        for (std::size_t a = 0; a < args.size(); ++a) {
            good[std::string(args[a]->key)] = sample(desc.arguments[a].type, false);
            // Calls the parameter's decoder directly. Sending the well-typed call through the
            // dispatcher would run the body on a placeholder.
            EXPECT_TRUE(args[a]->check(good[std::string(args[a]->key)]))
                << desc.name << " refuses a well-typed " << args[a]->key << ": " << good.dump();
        }
        for (std::size_t a = 0; a < args.size(); ++a) {
            const Json bad_value = sample(desc.arguments[a].type, true);
            if (bad_value.is_null()) continue;  // every value is of this type
            EXPECT_FALSE(args[a]->check(bad_value)) << desc.name << " takes " << bad_value.dump() << " as " << args[a]->key;
            if (account) continue;  // the account is the process's own object, absent here
            Json call = good;
            call[std::string(args[a]->key)] = bad_value;
            auto r = std::make_shared<Recorder>();
            ASSERT_TRUE(dispatcher.handle(platform::shell::Invocation{desc.name, "main", call, std::nullopt}, r));
            auto [ok, text] = r->wait();
            EXPECT_FALSE(ok) << desc.name;
            // Only the part up to the key and command is compared, because the rest depends on the
            // value. For a boolean given "x" it is "invalid args `enabled` for command
            // `change_audio_feedback_setting`".
            const std::string head = "invalid args `" + std::string(args[a]->key) + "` for command `" + desc.name + "`";
            EXPECT_EQ(text.substr(0, head.size()), head) << text;
            ++refused;
        }
    }
    // Arguments without a wrong value and commands with an account are skipped above; this keeps
    // the test from passing with hardly any call sent.
    EXPECT_GT(refused, 100u);
}

}  // namespace
