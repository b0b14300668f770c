#include "sorvi_text/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sorvi_text {
namespace {

// Every built-in pattern of the library, compiled together: a porting slip
// in any rule fails here rather than at first use.
TEST(BuiltinPatterns, AllCompile) {
    ASSERT_FALSE(LazyPattern::registry().empty());
    for (const LazyPattern* p : LazyPattern::registry()) {
        const std::string source = p->source();
        auto compiled = Pattern::compile(source);
        EXPECT_TRUE(compiled.has_value()) << source << "\n" << (compiled ? "" : compiled.error());
    }
}

// The spans of every group of every match, an unset group as (npos, npos).
std::vector<std::vector<std::pair<std::size_t, std::size_t>>> spans_of(const std::vector<Captures>& matches) {
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> all;
    for (const Captures& m : matches) {
        auto& groups = all.emplace_back();
        for (std::size_t g = 0; g < m.size(); ++g)
            groups.emplace_back(m.matched(g) ? std::pair(m.start(g), m.end(g)) : std::pair(std::string::npos, std::string::npos));
    }
    return all;
}

std::string repeated(std::string_view head, std::string_view unit, std::size_t times, std::string_view tail) {
    std::string text(head);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text += tail;
}

// Every built-in pattern, matched the way the build recorded for its source
// (a scan of its own, a leading run, a start finder or PCRE2 alone), finds
// in dictations what PCRE2 alone finds for the same source.
TEST(BuiltinPatterns, MatchAsPcre2AloneDoes) {
    const std::vector<std::string> texts = {
        "Hei Kari,\n\nTakk for møtet på teams i går smilefjes. Vi møtes på mandag, nei vent, på tirsdag klokka ti i "
        "Oslo. Jeg sender rapporten til ola krøllalfa firma punktum no. Fakturaen på 12 500 kroner må betales innen "
        "17. mai. Med vennlig hilsen per hansen.",
        "ehm så jeg tenkte at vi kunne starte med budsjettet altså vi har fått inn tre tilbud og det billigste er på "
        "førtito tusen kroner eller nei førtifem tusen kroner. kari sa at hun skal snakka med leverandøren nytt "
        "avsnitt jeg jeg tror vi klarer det ny linje spørsmålet er om vi trenger flere folk fra bergen komma og hva "
        "det vil koste eh ja ",
        "hei team, her er status kolon kulepunkt leveransen er klar kulepunkt faktura nummer 4711 på tretten tusen "
        "kroner er sendt eh vi har møte med Ingrid klokka halv ni på torsdag nei torsdag klokka ni. kan noen ta "
        "demoen spørsmålstegn takk alle sammen, mvh Siri ",
        "Ny linje. Nytt avsnitt. Daglig Leder og Regnskapsfører i September, osv. PDF en, TV-en, ehm-hm, eh, hm. mm "
        "Mandag 3.4 klokka 9.30 og den 17.05. kl. 8, 1. juni, altså 2. juni, fået ud",
        "  \n  \n\n\nhei . , ... ?! \xC2\xA0x\t\xFF \xC3 \xE2\x80\x8D komma\xCC\x81 Komma KOMMA",
    };
    for (const LazyPattern* p : LazyPattern::registry()) {
        const std::string source = p->source();
        const auto alone = Pattern::compile("(?:" + source + ")");
        ASSERT_TRUE(alone.has_value()) << source;
        for (const std::string& text : texts)
            EXPECT_EQ(spans_of((*p)->find_all(text)), spans_of(alone->find_all(text))) << source << "\nin " << text;
    }
}

// A built-in pattern that runs without machine code finds exactly what the
// JIT finds. PCRE2 counts its match limit differently in the two, so the
// table holds long runs of what each pattern's repeats take: an interpreted
// pattern must not come nearer the limit as they grow.
TEST(BuiltinPatterns, InterpretedOnesMatchAsTheJit) {
    std::vector<const LazyPattern*> interpreted;
    for (const LazyPattern* p : LazyPattern::registry())
        if (p->jit() == Pattern::Jit::Off) interpreted.push_back(p);
    ASSERT_FALSE(interpreted.empty());
    constexpr std::size_t kLong = 100'000;
    const std::vector<std::string> texts = {
        "", "eh", "Ehm, hei Kari.", "  eeh hhm ...", "mmm", "EEE", "øhm", "uhm…", "hm hm", "e\xCC\x81h", "\xFF eh",
        "ny linje", " . ,Nytt avsnitt: videre", "ny linjeskift", "NY LINJE!", "nytt avsnitt", "Hei alle sammen",
        "hallo alle sammen!\nneste", "Hei alle sammen,\n", "Hei Kari, dette er", "Ehm, Hei Kari-Anne! ", "Hallo",
        "Heisann", "Kjære deg", "Heia", "Æhhm. hallo Per", "@kari hei", "@Kari-Anne du", "@ kari", "krøll alfa",
        "  Alfa-krøll-tegn! ", "krøllalfa.", "krøll alfa tegn", "fil punktum pdf", "a PRIKK b punktum c punktum ",
        "punktum punktum", "\xC3 punktum \xFF",
        repeated("", " ", kLong, "eh"), repeated("e", "e", kLong, "h"), repeated("", "eh ", kLong, ""),
        repeated("Eh", "h", kLong, "m Hei Kari"), repeated("Hei K", "a", kLong, "!"), repeated("@k", "a", kLong, " hei"),
        repeated("", " .", kLong, "ny linje"), repeated("ny linje", " .", kLong, ""), repeated("krøll alfa", " ", kLong, ""),
        repeated("", " ", kLong, "krøll alfa"), repeated("a", " p", kLong, " punktum "),
        repeated("", "a prikk ", kLong, ""), repeated("hei", " alle sammen", 1000, ""),
        // Dates, weekdays, acronyms with a suffix, restart commands.
        "mandag 3.4 klokka ti", "den 17.05. kl. 9", "S\xC3\xB8ndag 1.12.\n", "TYSDAG 31.12 klokken", "fredag 3.",
        "12. mai, nei, 13. mai", "1. JUNI, alts\xC3\xA5 2. juni,", "3. mars nei 4. mars", "PDF en", "TV-en", "SMS ene",
        "pdf er", "\xC3\x86\xC3\x98 ets", "start p\xC3\xA5 nytt", "Slett alt!", "STRYK ALT.", "begynn p\xC3\xA5 nytt?",
        repeated("", "mandag 1.2 ", kLong, ""), repeated("den ", "1", kLong, ".2"), repeated("", "12. mai, nei, ", kLong, "13. mai"),
        repeated("", "PDF ", kLong, "en"), repeated("", "ABCDE", kLong, " en"), repeated("start p\xC3\xA5 nytt", " ", kLong, ""),
        repeated("", " punktum", kLong, " "),
        // Sounds between words, clock times.
        "ord, eh, ord", "Per, ehm, Kari", "to, m, tre", "a, EEE, b", "klokka 9", "klokken 12:30", "KLOKKA 7.15",
        "klokka 123", repeated("", "ord, eh, ", kLong, "ord"), repeated("ord, e", "h", kLong, ", ord"),
        repeated("", "a", kLong, ", eh, b"), repeated("klokka ", "1", kLong, ""), repeated("", "klokka 1 ", kLong, "")};
    for (const LazyPattern* p : interpreted) {
        const std::string source = p->source();
        const auto jitted = Pattern::compile(source, Pattern::Jit::On, p->starts());
        ASSERT_TRUE(jitted.has_value()) << source;
        for (const std::string& text : texts)
            EXPECT_EQ(spans_of((*p)->find_all(text)), spans_of(jitted->find_all(text)))
                << source << "\non a text of " << text.size() << " bytes: " << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace sorvi_text
