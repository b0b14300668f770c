/*
 * Pins the word rules of the text pipeline with one table for each rule, and the number-word
 * parser beside them. A rule is a plain function from a text to a new text, so expect_table can
 * take any of them as a function pointer and compare results. The tables set inputs that must be
 * rewritten beside near misses that must come back unchanged. The last test reads parse_number's
 * result directly, as kind, flag and value, or as nothing where the word is not a number.
 */
#include <gtest/gtest.h>

#include "sorvi_text/numbers/parse.h"
#include "sorvi_text/pipeline/rules.h"

namespace sorvi_text::pipeline {
namespace {

struct Case {
    const char* in;
    const char* out;
};

// Uses EXPECT, so one failing row does not hide the rows after it; the input is printed with the
// failure.
void expect_table(std::string (*rule)(std::string_view), std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(rule(c.in), c.out) << c.in;
}

TEST(WordRules, Decades) {
    // The number word in front of the ending is turned into digits and the ending is kept. A lone
    // tens word gives two digits, "åtti" to 80, while a year compound gives four, "nittenåtti" to
    // 1980. Units and words such as "tjueen" leave the text alone.
    expect_table(decades, {
                              {"på åttitallet", "på 80-tallet"},
                              {"nittenåttitallet var fint", "1980-tallet var fint"},
                              {"syttiåra", "70-åra"},
                              {"femtallet", "femtallet"},        // the figure five, no decade
                              {"fjelltallet", "fjelltallet"},    // no number word
                              {"tjueentallet", "tjueentallet"},  // not a lone tens word
                              {"nittenhundretallet", "1900-tallet"},
                              {"ingen tall her", "ingen tall her"},
                          });
}

TEST(WordRules, Dates) {
    // A figure pair becomes a date only with support: a weekday before it, or a full stop after it
    // as in "den 3.5. passer". That stop is dropped when a lower-case word follows but stays
    // before "Da", where it ends the sentence. Day 32, month 13 and a date with a year are left as
    // they are.
    expect_table(dates, {
                            {"mandag 3.5", "mandag 3. mai"},
                            {"mandag 3.5 i Oslo", "mandag 3. mai i Oslo"},
                            {"på fredag 12.6. Da", "på fredag 12. juni. Da"},
                            {"den 3.5", "den 3.5"},
                            {"den 3.5. passer", "den 3. mai passer"},
                            {"mandag 32.5", "mandag 32.5"},
                            {"mandag 3.13", "mandag 3.13"},
                            {"mandag 3.5.2024", "mandag 3.5.2024"},
                            {"Tirsdag 1.12 klokka 8", "Tirsdag 1. desember klokka 8"},
                            {"onsdag 2.2 KL. 9", "onsdag 2. februar kl. 9"},
                        });
}

TEST(WordRules, DialectWords) {
    expect_table(dialect_words, {
                                    {"æ trur det e fint", "Jeg tror det er fint"},
                                    {"sæ trur", "seg trur"},  // weak marker only
                                    {"æ vet det e.", "Jeg vet det e."},
                                    {"grå-æ er en farge", "grå-æ er en farge"},
                                    {"ka trur du", "ka trur du"},  // no marker word
                                    {"Ka sa dæ? æ vet itj", "Hva sa deg? Jeg vet ikke"},
                                    {"gutan og jentan", "guttene og jentene"},
                                    {"hu e her, æ e der", "hu er her, jeg er der"},
                                    // Marker words in capitals, and with the Kelvin sign for "k".
                                    {"Æ TRUR", "Jeg Tror"},
                                    {"ITJ no trur", "Ikke no tror"},
                                    {"GUTAN kom", "Guttene kom"},
                                    {"Dæ trur", "Deg tror"},
                                    {"æ e i\u212Akj her", "Jeg er ikke her"},
                                    {"trur itjen", "trur itjen"},  // the marker inside a longer word
                                    {"vært trur", "vært trur"},
                                    {"blåmæ trur", "blåmæ trur"},
                                    {"det har vært fint, æ trur", "det har vært fint, jeg tror"},
                                    {"2æ trur", "2jeg tror"},
                                    {"«Mæ» trur", "«Meg» tror"},
                                    {"ø-æ trur", "ø-æ tror"},
                                });
}

TEST(WordRules, UnpunctuatedFillerRule) {
    // The filler goes, and a comma takes its place only between clauses: "tenker ehm du" gets one,
    // "og ehm du" and "har eh mye" do not. After a figure nothing is removed, which keeps "2 mm"
    // as a measure and also leaves "3 eh".
    expect_table(unpunctuated_filler_rule, {
                                               {"jeg tenker ehm du kan", "jeg tenker, du kan"},
                                               {"og ehm du", "og du"},
                                               {"vi har eh mye", "vi har mye"},
                                               {"platen er 2 mm tykk", "platen er 2 mm tykk"},
                                               {"klokka 3 eh du", "klokka 3 eh du"},
                                               // After a spoken mark the mark is the sentence's own.
                                               {"kommer du spørsmålstegn ehm jeg venter", "kommer du spørsmålstegn jeg venter"},
                                               {"så bra utropstegn eh vi ses", "så bra utropstegn vi ses"},
                                               {"husk kolon ehm du må", "husk kolon du må"},
                                               {"det var alt punktum øhm han kom", "det var alt punktum han kom"},
                                           });
}

TEST(WordRules, FillerCommas) {
    // Here the filler stays and is set off with commas. No comma is added at the start or end of
    // the text, so a lone "eh" is unchanged.
    expect_table(filler_commas, {
                                    {"jeg eh tror", "jeg, eh, tror"},
                                    {"eh jeg", "eh, jeg"},
                                    {"jeg tror eh", "jeg tror, eh"},
                                    {"eh", "eh"},
                                    {"ingen lyd", "ingen lyd"},
                                    {"platen er 2 mm tykk", "platen er 2 mm tykk"},
                                });
}

TEST(ParseNumber, ReadsTheFormsTheDecadeRuleNeeds) {
    using numbers::parse::NumberKind;
    using numbers::parse::parse_number;
    // In these rows the flag is true for the lone tens words and for the year compounds, and false
    // for the rest. The value joins the parts: 19 and 80 give 1980, and "nittenfemogåtti" and
    // "nittenåttifem" both give 1985.
    const struct {
        const char* word;
        NumberKind kind;
        bool flag;
        std::uint64_t value;
    } cases[] = {
        {"tjue", NumberKind::Number, true, 20},       {"Seks", NumberKind::Number, false, 6},
        {"seksti", NumberKind::Number, true, 60},     {"tjueen", NumberKind::Number, false, 21},
        {"enogtjue", NumberKind::Number, false, 21},  {"hundre", NumberKind::Scale, false, 100},
        {"og", NumberKind::And, false, 0},            {"tjueførste", NumberKind::Ordinal, false, 21},
        {"nittenåtti", NumberKind::Compound, true, 1980}, {"tjuetjue", NumberKind::Compound, true, 2020},
        {"nittenhundre", NumberKind::Compound, true, 1900}, {"nittenfemogåtti", NumberKind::Compound, true, 1985},
        {"nittenåttifem", NumberKind::Compound, true, 1985},
    };
    for (const auto& c : cases) {
        const auto n = parse_number(c.word);
        // Must hold before n is dereferenced below.
        ASSERT_TRUE(n) << c.word;
        EXPECT_EQ(n->kind, c.kind) << c.word;
        EXPECT_EQ(n->flag, c.flag) << c.word;
        EXPECT_EQ(n->value, c.value) << c.word;
    }
    // The parser takes one unbroken word, so a space or a hyphen is enough to refuse it, as is an
    // ordinal with more after it.
    for (const char* w : {"", "fjell", "to hundre", "tjue-en", "førsteandre"}) EXPECT_FALSE(parse_number(w)) << w;
}

}  // namespace
}  // namespace sorvi_text::pipeline
