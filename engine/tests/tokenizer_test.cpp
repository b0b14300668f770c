// Unicode classes, vocabulary loading, decoding, pre-tokenizers and the two
// encoders, on tiny vocabularies of the real kinds.
#include <gguf.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"
#include "vocab.h"

using tvk::Tokenizer;
using tvk::TokenizerKind;
using tvk::fixtures::GgufBuilder;
using tvk::fixtures::LogCapture;
using tvk::fixtures::TempDir;
namespace uni = tvk::unicode;

namespace {

const std::string kMark = "\xE2\x96\x81";  // U+2581
const std::string kG = "\xC4\xA0";         // U+0120, the byte-level space

// Takes a vocabulary through a real file, as gguf_init_from_file needs a path. The context is
// freed before return while the tests go on using t, so t may keep no pointer into it. If the file
// does not open, g is null and load answers 1, a status none of the callers here expect.
taleverk_status load(const GgufBuilder& b, Tokenizer& t) {
    TempDir dir;
    const std::string path = b.write(dir.file("vocab.gguf"));
    // no_alloc set and no ggml context asked for: the keys are read, tensor data is not.
    gguf_init_params p{true, nullptr};
    gguf_context* g = gguf_init_from_file(path.c_str(), p);
    const taleverk_status st = t.load(g);
    gguf_free(g);
    return st;
}

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller still
// gets the tokenizer, as far as it was filled. The builder comes by value, so a caller can add
// keys to its own and load again.
Tokenizer loaded(GgufBuilder b) {
    Tokenizer t;
    EXPECT_EQ(load(b, t), 0);
    return t;
}

Tokenizer byte_level(const std::string& pre = "qwen2") {
    GgufBuilder b;
    return loaded(tvk::fixtures::byte_level_vocab(b, pre));
}

// The SentencePiece tests write this vocabulary's ids as plain numbers, such as 13 and 19 for "
// hei verden", so reordering the fixture's pieces breaks their tables.
Tokenizer sentencepiece() {
    GgufBuilder b;
    return loaded(tvk::fixtures::sentencepiece_vocab(b));
}

// Byte-level words back as raw text.
std::vector<std::string> raw(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& w : words) {
        std::string r;
        for (size_t i = 0; i < w.size();) {
            // Steps by whole characters, since a byte-level character takes one or two bytes: C4
            // A0 is read as one and gives back the single byte 0x20.
            const size_t len = static_cast<size_t>(uni::utf8_len(static_cast<uint8_t>(w[i])));
            r.push_back(static_cast<char>(uni::utf8_to_byte(w.substr(i, len))));
            i += len;
        }
        out.push_back(r);
    }
    return out;
}

// A piece missing from the vocabulary becomes -1 instead of stopping the test, so a misspelt
// expectation shows up as a mismatch in the id list. For a text held twice the lower id is
// returned.
std::vector<int32_t> ids_of(const Tokenizer& t, const std::vector<std::string>& pieces) {
    std::vector<int32_t> ids;
    for (const auto& p : pieces) ids.push_back(t.token_to_id(p));
    return ids;
}

}  // namespace

// The flags are bits and can combine: space, tab and U+3000 share 0x100 on top of a class bit,
// which the zero-width U+200B lacks. U+2EBF0 belongs to a block added in Unicode 15.1, so older
// tables would not class it with 'a'. Unassigned U+0378 has a bit of its own, while 0x110000, past
// the last code point, has none.
TEST(Unicode, ClassesAfterUnicode15_1) {
    const struct {
        uint32_t cp;
        uint16_t flags;
    } cases[] = {
        {0x0020, 0x108}, {0x0009, 0x180}, {0x200B, 0x80}, {0x2EBF0, 0x04}, {0x0378, 0x01}, {0x110000, 0},
        {'a', 0x04},     {'7', 0x02},     {'!', 0x20},    {'+', 0x40},     {0x0301, 0x10}, {0x3000, 0x108},
        {0x1F600, 0x40}, {0xE000, 0x80},  {0xD800, 0x80}, {0x10FFFF, 0x01}, {0x1D7CE, 0x02}, {0x00E5, 0x04},
    };
    for (const auto& c : cases) EXPECT_EQ(uni::cpt_flags(c.cp), c.flags) << std::hex << c.cp;
    // Pins the size of the range table, so a table rebuilt from other Unicode data can fail here
    // even when the code points sampled above keep their flags.
    EXPECT_EQ(uni::kCptRangeCount, 2273u);
}

// Printable bytes stand for themselves, and the rest are numbered upwards from U+0100 in byte
// order. Bytes 0x00 to 0x20 take the first 33 places, 0x7F to 0xA0 the next 34, so 0xAD is number
// 67 counted from zero: U+0143, written C5 83.
TEST(Unicode, ByteLevelCharacters) {
    const struct {
        std::string s;
        int byte;
    } cases[] = {
        {"\xC4\x80", 0x00}, {kG, 0x20}, {"!", 0x21}, {"\xC5\x83", 0xAD}, {"\xC3\xBF", 0xFF},
        {"!!", -1},         {"", -1},   {" ", -1},   {"\xC3", -1},       {"\xE2\x82\xAC", -1},
    };
    // The answer is -1 unless the string is exactly one character of the alphabet. Two characters
    // fail, half a character fails, and so does a plain space, because byte 0x20 is written as
    // U+0120.
    for (const auto& c : cases) EXPECT_EQ(uni::utf8_to_byte(c.s), c.byte) << c.s;
    for (int b = 0; b < 256; ++b) EXPECT_EQ(uni::utf8_to_byte(uni::byte_to_utf8(static_cast<uint8_t>(b))), b);
}

// The error names the length the lead byte promises, not the bytes found: E2 96 is reported as a
// 3-byte sequence. A continuation byte in first place, or F8, promises no valid length and gets
// the lead byte message.
TEST(Unicode, StrictUtf8) {
    const struct {
        std::string s;
        const char* error;
    } bad[] = {
        {"\xC3", "tvk::unicode: malformed UTF-8 (2-byte)"},
        {"\xE2\x96", "tvk::unicode: malformed UTF-8 (3-byte)"},
        {"\xF0\x9F\x98", "tvk::unicode: malformed UTF-8 (4-byte)"},
        {"\x80", "tvk::unicode: malformed UTF-8 lead byte"},
        {"\xF8\x80\x80\x80", "tvk::unicode: malformed UTF-8 lead byte"},
    };
    for (const auto& c : bad) {
        try {
            uni::utf8_to_cpts(c.s);
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // An overlong form is decoded rather than refused: the payload bits of C0 80 are all zero,
    // giving code point 0, and the offset still moves past both bytes.
    size_t off = 0;
    EXPECT_EQ(uni::decode_utf8("\xC0\x80", off), 0u);
    EXPECT_EQ(off, 2u);
    // One character each of one, two, three and four bytes, so both directions go through every
    // length.
    const std::string mixed = "a\xC3\xA5\xE4\xB8\x96\xF0\x9F\x8E\x89";
    EXPECT_EQ(uni::utf8_to_cpts(mixed), (std::vector<uint32_t>{'a', 0xE5, 0x4E16, 0x1F389}));
    std::string back;
    for (uint32_t cp : uni::utf8_to_cpts(mixed)) back += uni::cpt_to_utf8(cp);
    EXPECT_EQ(back, mixed);
    EXPECT_THROW(uni::cpt_to_utf8(0x110000), std::invalid_argument);
}

// Each row spoils one key and keeps the others it needs valid, so the status can be put down to
// that key. Missing, mistyped or miscounted data gives 4, and a well-formed but unknown model name
// gives 2. Most rows use the "char" model, which loads without merges.
TEST(TokenizerLoad, RefusesBrokenVocabularies) {
    const std::vector<std::string> two = {"a", "b"};
    const struct {
        const char* what;
        std::function<void(GgufBuilder&)> build;
        taleverk_status status;
    } cases[] = {
        {"no model", [&](GgufBuilder& b) { b.strs("tokenizer.ggml.tokens", two); }, 4},
        {"model not a string", [&](GgufBuilder& b) { b.u32("tokenizer.ggml.model", 1).strs("tokenizer.ggml.tokens", two); }, 4},
        {"unknown model", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "wordpiece").strs("tokenizer.ggml.tokens", two); }, 2},
        {"no tokens", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char"); }, 4},
        {"empty tokens", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", {}); }, 4},
        {"tokens not strings", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").i32s("tokenizer.ggml.tokens", {1}); }, 4},
        {"pre not a string", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").u32("tokenizer.ggml.pre", 0).strs("tokenizer.ggml.tokens", two); }, 4},
        {"one score short", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", two).f32s("tokenizer.ggml.scores", {0.5f}); }, 4},
        {"scores as f64", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", two).f64s("tokenizer.ggml.scores", {0.5, 1.0}); }, 4},
        {"types as f32", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", two).f32s("tokenizer.ggml.token_type", {1, 1}); }, 4},
        {"one type extra", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", two).i32s("tokenizer.ggml.token_type", {1, 1, 1}); }, 4},
        {"merges not strings", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", two).i32s("tokenizer.ggml.merges", {1}); }, 4},
        {"id as string", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", two).str("tokenizer.ggml.eos_token_id", "1"); }, 4},
        {"blank id as f32", [&](GgufBuilder& b) { b.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", two).f32("tokenizer.ggml.blank_token_id", 1); }, 4},
    };
    for (const auto& c : cases) {
        GgufBuilder b;
        c.build(b);
        Tokenizer t;
        EXPECT_EQ(load(b, t), c.status) << c.what;
    }
    Tokenizer t;
    // A null context is answered with a status of its own, 1, and not dereferenced.
    EXPECT_EQ(t.load(nullptr), 1);
}

TEST(TokenizerLoad, MergeEntriesSplitAtTheFirstSpaceAfterTheFirstByte) {
    LogCapture logs;
    GgufBuilder b;
    b.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", {"a"}).strs("tokenizer.ggml.merges",
                                                                                    {"a b c", "  x", "a b"});
    Tokenizer t = loaded(b);
    // A merge's rank is its place in the list, and its key is the two halves joined by 0x1F. The
    // search for the separator starts at the second byte, so "  x" splits into a space and "x",
    // and "a b c" into "a" and "b c".
    EXPECT_EQ(t.merge_ranks.size(), 3u);
    // The literal is broken after \x1F because the b that follows is a hex digit and would be read
    // as part of the escape.
    EXPECT_EQ(t.merge_ranks.at("a\x1F" "b c"), 0);
    EXPECT_EQ(t.merge_ranks.at(" \x1F" "x"), 1);
    EXPECT_EQ(t.merge_ranks.at("a\x1F" "b"), 2);

    // The only space in " ab" is its first byte, where the search does not look, so it counts as
    // having no separator. A good entry stands before the bad one, so the 1 in the message shows
    // that entries are counted from zero.
    for (const std::string bad : {" ab", "", "ab"}) {
        GgufBuilder b2;
        b2.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", {"a"}).strs("tokenizer.ggml.merges",
                                                                                         {"a b", bad});
        Tokenizer t2;
        logs.clear();
        EXPECT_EQ(load(b2, t2), 4) << bad;
        EXPECT_TRUE(logs.has(TALEVERK_LOG_ERROR, "tokenizer.load: merge 1 has no space separator: \"" + bad + "\""));
    }
}

TEST(TokenizerLoad, FillsFieldsAndLookups) {
    Tokenizer bl = byte_level("");
    EXPECT_EQ(bl.pre, "qwen2");
    EXPECT_EQ(bl.kind, TokenizerKind::ByteLevel);
    EXPECT_EQ(bl.eos_id, bl.n_pieces() - 1);
    EXPECT_EQ(bl.unk_id, -1);
    EXPECT_TRUE(bl.can_encode());
    EXPECT_TRUE(bl.is_control(bl.eos_id));
    EXPECT_EQ(bl.token_to_id("<|endoftext|>"), bl.eos_id);

    Tokenizer sp = sentencepiece();
    EXPECT_EQ(sp.kind, TokenizerKind::SentencePiece);
    EXPECT_EQ(sp.scores.size(), sp.pieces.size());
    EXPECT_EQ(sp.unk_id, 0);
    EXPECT_EQ(sp.bos_id, 1);
    // can_encode speaks for tvk::encode, which refuses this kind; its text goes through
    // encode_sentencepiece instead.
    EXPECT_FALSE(sp.can_encode());

    // "x" stands at ids 0 and 2: the lookup by text keeps the first, while both ids still read
    // back as "x". The blank id 0xFFFFFFFF turns into -1, the value for no such token.
    GgufBuilder b;
    b.str("tokenizer.ggml.model", "char")
        .str("tokenizer.ggml.pre", "")
        .strs("tokenizer.ggml.tokens", {"x", "<unk>", "x", "y"})
        .i32s("tokenizer.ggml.token_type", {1, 1, 1, 3})
        .u32("tokenizer.ggml.blank_token_id", 0xFFFFFFFFu);
    Tokenizer raw = loaded(b);
    EXPECT_EQ(raw.pre, "");
    EXPECT_EQ(raw.kind, TokenizerKind::RawBytes);
    EXPECT_EQ(raw.blank_id, -1);
    EXPECT_EQ(raw.token_to_id("x"), 0);
    EXPECT_EQ(raw.id_to_token(2), "x");
    EXPECT_EQ(raw.id_to_token(4), "");
    EXPECT_EQ(raw.id_to_token(-1), "");
    EXPECT_TRUE(raw.is_special(1));  // "<unk>" with a normal type
    EXPECT_TRUE(raw.is_special(3));
    EXPECT_FALSE(raw.is_special(0));
    EXPECT_FALSE(raw.is_special(-1));
    EXPECT_FALSE(raw.is_control(9));
    EXPECT_EQ(raw.token_to_id("<|nb|>"), -1);
    // Here the last call wins, unlike duplicate pieces, where the first does. The id may lie
    // outside the vocabulary, which has only four pieces.
    raw.add_special_token("<|nb|>", 40);
    raw.add_special_token("<|nb|>", 41);
    EXPECT_EQ(raw.token_to_id("<|nb|>"), 41);
    EXPECT_EQ(raw.token_to_id("x"), 0);
}

TEST(TokenizerLoad, SetPiecesInstallsRawBytes) {
    Tokenizer t = sentencepiece();
    // An empty list is refused before anything is changed: the model name from the earlier load is
    // still there.
    EXPECT_EQ(t.set_pieces({}, 0, 0, 0, 0), 1);
    EXPECT_EQ(t.model, "unigram");
    // A successful call replaces the whole vocabulary: the old scores, types, model name and
    // lookups go, so nothing of the SentencePiece load can mix with the new ids. The last argument
    // is the blank id.
    EXPECT_EQ(t.set_pieces({"h", "i", "hi", "hi"}, 5, 6, 7, 8), 0);
    EXPECT_EQ(t.kind, TokenizerKind::RawBytes);
    EXPECT_EQ(t.model, "");
    EXPECT_TRUE(t.scores.empty());
    EXPECT_TRUE(t.token_types.empty());
    EXPECT_EQ(t.token_to_id("hi"), 2);
    EXPECT_EQ(t.token_to_id("<unk>"), -1);
    EXPECT_EQ(t.blank_id, 8);
    std::vector<int32_t> ids;
    EXPECT_EQ(tvk::encode(t, "hih", ids), 0);
    // The longest piece wins at each position: "hi" is taken before "h", with 2 as the lower of
    // its two ids, and the last "h" gives 0.
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 0}));
}

TEST(TokenizerDecode, EachKind) {
    Tokenizer sp = sentencepiece();
    EXPECT_EQ(sp.decode({13, 19}), " hei verden");
    EXPECT_EQ(sp.decode({20, 21}), "A\xC3\xB8");
    // Ids outside the vocabulary are skipped, and the pieces around them are still decoded.
    EXPECT_EQ(sp.decode({13, -1, 500, 19}), " hei verden");
    EXPECT_EQ(sp.decode(nullptr, 3), "");
    // Near misses of the <0xNN> byte form, one with a capital X and one with G for a hex digit,
    // are given out as text. Changing pieces alone is enough, since decode goes from id to piece
    // and never through the text lookup.
    sp.pieces[21] = "<0X41>";
    sp.pieces[12] = "<0x4G>";
    EXPECT_EQ(sp.decode({21, 12}), "<0X41><0x4G>");

    Tokenizer bl = byte_level();
    EXPECT_EQ(bl.decode(ids_of(bl, {kG + "cat", "'s"})), " cat's");
    // The euro sign is no byte-level character, so it is copied as it stands while the U+0120
    // before it still becomes a space.
    bl.pieces[0] = kG + "\xE2\x82\xAC" + "x";
    EXPECT_EQ(bl.decode({0}), " \xE2\x82\xAC" "x");

    Tokenizer raw;
    // The two bytes of one character sit in separate pieces; decode joins the bytes and does not
    // ask that each piece be valid UTF-8.
    ASSERT_EQ(raw.set_pieces({"\xC3", "\xA5", "b"}, -1, -1, -1, -1), 0);
    EXPECT_EQ(raw.decode({0, 1, 2}), "\xC3\xA5" "b");
}

TEST(Pretokenize, Splits) {
    using Fn = std::vector<std::string> (*)(std::string_view);
    const Fn qwen2 = tvk::pretokenize_qwen2, granite = tvk::pretokenize_granite, tekken = tvk::pretokenize_tekken,
             gpt2 = tvk::pretokenize_gpt2;
    // Rows sharing a text show where the splitters differ. For "1234", qwen2 cuts every digit,
    // granite groups of up to three, and gpt2 keeps the run. For "it'S", qwen2 takes the suffix in
    // either case, gpt2 only in lower case. Tekken also cuts where a lower-case letter meets a
    // capital, so "HELLO" stays whole.
    const struct {
        const char* name;
        Fn fn;
        // A whitespace run before a word gives up its last character: "   cat" is two spaces, then
        // " cat". Only a space can lead the word, so in gpt2's "x\t\ty" the second tab becomes a
        // word by itself.
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"qwen2", qwen2, " cat's", {" cat", "'s"}},
        {"qwen2", qwen2, "it'S", {"it", "'S"}},
        {"gpt2", gpt2, "it'S", {"it", "'", "S"}},
        {"gpt2", gpt2, "it's", {"it", "'s"}},
        {"qwen2", qwen2, "1234", {"1", "2", "3", "4"}},
        {"granite", granite, "1234", {"123", "4"}},
        {"gpt2", gpt2, "1234", {"1234"}},
        {"qwen2", qwen2, "!\na", {"!\n", "a"}},
        {"granite", granite, "!\na", {"!", "\n", "a"}},
        {"qwen2", qwen2, "   cat", {"  ", " cat"}},
        {"gpt2", gpt2, "   cat", {"  ", " cat"}},
        {"gpt2", gpt2, "\n\n\nx", {"\n\n", "\n", "x"}},
        {"gpt2", gpt2, "a\n\n b", {"a", "\n\n", " b"}},
        {"gpt2", gpt2, "x \n\n\n y", {"x", " \n\n\n", " y"}},
        {"gpt2", gpt2, "x\t\ty", {"x", "\t", "\t", "y"}},
        {"tekken", tekken, "   cat", {"  ", " cat"}},
        {"qwen2", qwen2, "hi  ", {"hi", "  "}},
        {"granite", granite, "hi  ", {"hi", "  "}},
        {"tekken", tekken, "hi  ", {"hi", "  "}},
        {"gpt2", gpt2, "hi  ", {"hi", "  "}},
        {"tekken", tekken, "HelloWorld", {"Hello", "World"}},
        {"tekken", tekken, "HELLO", {"HELLO"}},
        {"tekken", tekken, "!\n/", {"!\n/"}},
        {"qwen2", qwen2, "!\n/", {"!\n", "/"}},
        {"tekken", tekken, "\xC3\x86rligTalt", {"\xC3\x86rlig", "Talt"}},
        {"qwen2", qwen2, "a\r\n\n  b", {"a", "\r\n\n", " ", " b"}},
        {"qwen2", qwen2, "Bl\xC3\xA5" "b\xC3\xA6r 42 \xD0\x9F\xD1\x80\xD0\xB8\xE4\xB8\x96\xE7\x95\x8C!",
         {"Bl\xC3\xA5" "b\xC3\xA6r", " ", "4", "2", " \xD0\x9F\xD1\x80\xD0\xB8\xE4\xB8\x96\xE7\x95\x8C", "!"}},
        {"gpt2", gpt2, "Bl\xC3\xA5" "b\xC3\xA6r 42 \xF0\x9F\x8E\x89!",
         {"Bl\xC3\xA5" "b\xC3\xA6r", " 42", " \xF0\x9F\x8E\x89!"}},
        {"qwen2", qwen2, "x ...y", {"x", " ...", "y"}},
        {"tekken", tekken, "x ...y", {"x", " ...", "y"}},
        {"qwen2", qwen2, "", {}},
    };
    // The splitters return words in byte-level characters, so raw() turns them back before they
    // are compared with the table's plain text.
    for (const auto& c : cases) EXPECT_EQ(raw(c.fn(c.text)), c.words) << c.name << " on \"" << c.text << "\"";
    // The raw-bytes splitter is compared without raw(), as its words hold the text's own bytes and
    // a space stays a space.
    EXPECT_EQ(tvk::pretokenize_raw_bytes("it's  x"), (std::vector<std::string>{"it", "'s", " ", " x"}));
    EXPECT_EQ(tvk::pretokenize_gpt2(" a"), (std::vector<std::string>{kG + "a"}));
    EXPECT_THROW(tvk::pretokenize_qwen2("a\xC3"), std::invalid_argument);
}

TEST(Encode, ByteLevelMergesAndRoundTrips) {
    Tokenizer t = byte_level();
    std::vector<int32_t> ids;
    ASSERT_EQ(tvk::encode(t, " cat's hello world", ids), 0);
    EXPECT_EQ(ids, ids_of(t, {kG + "cat", "'s", kG, "hello", kG + "world"}));
    // Words are merged one at a time: no merge crosses a word boundary.
    ASSERT_EQ(tvk::encode(t, "hello12", ids), 0);
    EXPECT_EQ(ids, ids_of(t, {"hello", "1", "2"}));
    ASSERT_EQ(tvk::encode(t, "bl\xC3\xA5", ids), 0);
    // The last character is bytes C3 A5. Each byte becomes a character of its own, U+00C3 and
    // U+00A5, which in UTF-8 are C3 83 and C2 A5.
    EXPECT_EQ(ids, ids_of(t, {"bl\xC3\x83\xC2\xA5"}));

    for (const std::string pre : {"qwen2", "gpt2", "granite", "tekken"}) {
        Tokenizer p = byte_level(pre);
        for (const std::string text :
             {"hello world", "Bl\xC3\xA5" "b\xC3\xA6rsyltet\xC3\xB8y 12345", "\xD0\x9F\xD1\x80\xD0\xB8, \xE4\xB8\x96\xE7\x95\x8C! \xF0\x9F\x8E\x89",
              "  tabs\tand\r\nnewlines   ", "<|endoftext|>", "don't STOP'LL"}) {
            ASSERT_EQ(tvk::encode(p, text, ids), 0) << pre;
            // Decoding joins the pieces again wherever the words were cut, so this catches lost,
            // changed or reordered bytes but not a wrong split.
            EXPECT_EQ(p.decode(ids), text) << pre;
        }
    }
}

// GPT-2 splits a whitespace run before a word into the run less its last
// code point, which then leads the word, so the merges of line-feed and
// space runs apply.
TEST(Encode, Gpt2KeepsWhitespaceRunsTogether) {
    const std::string kC = "\xC4\x8A";  // U+010A, the byte-level line feed
    // Traced for "\n\n\nx": the splitter gives two line feeds, one line feed and "x", and merging
    // works inside each word, so the pair becomes one piece and the third line feed stays single.
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"\n\n\nx", {kC + kC, kC, "x"}},
        {"a\n\n b", {"a", kC + kC, kG, "b"}},
        {"x \n\n\n y", {"x", kG, kC + kC, kC, kG, "y"}},
        {"x   y", {"x", kG + kG, kG, "y"}},
        {"x\n\n", {"x", kC + kC}},
        {"12", {"12"}},  // a number is one word, where qwen2 splits digits
    };
    // Set up before the tokenizers are loaded, so that a fallback warning for either name, at load
    // or at encode, is caught by the check at the end.
    LogCapture logs;
    for (const std::string pre : {"gpt2", "gpt-2"}) {  // "gpt-2": the name converted files carry
        Tokenizer t = byte_level(pre);
        for (const auto& c : cases) {
            std::vector<int32_t> ids;
            ASSERT_EQ(tvk::encode(t, c.text, ids), 0);
            EXPECT_EQ(ids, ids_of(t, c.pieces)) << pre << " on \"" << c.text << "\"";
            EXPECT_EQ(t.decode(ids), c.text);
        }
    }
    EXPECT_FALSE(logs.contains("unknown tokenizer.ggml.pre"));
}

// The lowest rank anywhere in the word is merged first, and the leftmost pair among equals. With
// "a a" before "aa a", "aaaaa" becomes aa aa a, and then the second rule joins the last two into
// aa aaa. In the last row "b c" goes first, so "a b" finds no pair left.
TEST(Encode, MergeOrderByRank) {
    const struct {
        std::vector<std::string> merges;
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {{"a b", "b c"}, "abc", {"ab", "c"}},
        {{"b c", "a b"}, "abc", {"a", "bc"}},
        {{"a a"}, "aaa", {"aa", "a"}},
        {{"a a", "aa aa"}, "aaaa", {"aaaa"}},
        {{"a a", "aa a"}, "aaaaa", {"aa", "aaa"}},
        {{"b c", "a bc", "a b"}, "abc", {"abc"}},
    };
    for (const auto& c : cases) {
        Tokenizer t;
        ASSERT_EQ(t.set_pieces({"a", "b", "c", "ab", "bc", "aa", "aaa", "aaaa", "abc"}, -1, -1, -1, -1), 0);
        // Must come after set_pieces, which leaves the tokenizer as raw bytes with its model name
        // cleared.
        t.kind = TokenizerKind::ByteLevel;
        t.model = "gpt2";
        for (size_t j = 0; j < c.merges.size(); ++j) {
            std::string m = c.merges[j];
            // Builds the key the loader would: the space becomes 0x1F. Every merge in the table
            // has to contain a space, as the result of find is used unchecked.
            m[m.find(' ')] = '\x1F';
            t.merge_ranks.emplace(m, static_cast<int32_t>(j));
        }
        std::vector<int32_t> ids;
        ASSERT_EQ(tvk::encode(t, c.text, ids), 0);
        EXPECT_EQ(ids, ids_of(t, c.pieces)) << c.text;
    }
}

TEST(Encode, RawBytesVocabulary) {
    GgufBuilder b;
    tvk::fixtures::char_vocab(b);
    Tokenizer t = loaded(b);
    EXPECT_EQ(t.pre, "qwen2");
    LogCapture logs;
    // The 7 is a leftover: ids must be empty after the call, so encode clears its output and does
    // not append to it.
    std::vector<int32_t> ids{7};
    EXPECT_EQ(tvk::encode(t, "", ids), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(tvk::encode(t, "abc", ids), 1);
    EXPECT_TRUE(logs.has(TALEVERK_LOG_ERROR, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));

    b.str("tokenizer.ggml.pre", "gpt2");
    Tokenizer g = loaded(b);
    ASSERT_EQ(tvk::encode(g, "abc hi abab", ids), 0);
    EXPECT_EQ(ids, ids_of(g, {"abc", " ", "hi", " ", "ab", "ab"}));
    EXPECT_EQ(g.decode(ids), "abc hi abab");
    // Encoding stops at the first byte without a piece, and the ids found before it stay in the
    // output. A caller must go by the status, since ids that are not empty do not mean success.
    EXPECT_EQ(tvk::encode(g, "hi \xC3\xA5", ids), 4);
    EXPECT_TRUE(logs.has(TALEVERK_LOG_ERROR, "tokenizer.encode: byte 0xC3 not in vocab"));
    EXPECT_EQ(ids, ids_of(g, {"hi", " "}));
}

TEST(Encode, Refusals) {
    LogCapture logs;
    std::vector<int32_t> ids;
    Tokenizer sp = sentencepiece();
    EXPECT_EQ(tvk::encode(sp, "hei", ids), 2);

    GgufBuilder b;
    b.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", {"a"});
    // Loading succeeds without merges, so such a model can still decode; the lack is reported only
    // when something is encoded.
    Tokenizer no_merges = loaded(b);
    EXPECT_FALSE(no_merges.can_encode());
    EXPECT_EQ(tvk::encode(no_merges, "a", ids), 4);
    EXPECT_TRUE(logs.has(TALEVERK_LOG_ERROR, "tokenizer.encode: \"gpt2\" tokenizer loaded without "
                                             "tokenizer.ggml.merges; encode unavailable"));

    // An unknown splitter name is no failure: encode warns, cuts as qwen2 does and returns 0.
    Tokenizer odd = byte_level("llama-bpe");
    ASSERT_EQ(tvk::encode(odd, " cat's", ids), 0);
    EXPECT_EQ(ids, ids_of(odd, {kG + "cat", "'s"}));
    EXPECT_TRUE(logs.has(TALEVERK_LOG_WARN,
                         "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2"));

    Tokenizer missing = byte_level();
    // Removes the lookup only. In "ab \xC3\xB6" the first word is done and the space of the second
    // is out before byte C3 finds no piece, which is why three ids are left.
    missing.piece_ids.erase("\xC3\x83");  // the character of byte 0xC3
    EXPECT_EQ(tvk::encode(missing, "ab \xC3\xB6", ids), 4);
    EXPECT_TRUE(logs.has(TALEVERK_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"\xC3\x83\")"));
    EXPECT_EQ(ids, ids_of(missing, {"a", "b", kG}));
    // Malformed UTF-8 comes out as an exception from the splitter, not as a status, so callers of
    // encode have two ways of failing to handle.
    EXPECT_THROW(tvk::encode(missing, "ab\xF0", ids), std::invalid_argument);
}

TEST(EncodeSentencePiece, MergesByLowestId) {
    Tokenizer t = sentencepiece();
    std::vector<int32_t> ids;
    // first and end bound the ids that may be used, with end left out and -1 for no bound. Leaving
    // out 13 makes "hei" 11 and 12, and an end past the vocabulary does no harm. Neighbouring
    // unknown characters share one 0, as "xy" does, and a typed "<s>" is unknown text, not the bos
    // id 1. A marker is put in front, so "  hei" has three, the last inside piece 13.
    const struct {
        std::string text;
        uint32_t flags;
        int32_t first, end;
        std::vector<int32_t> ids;
    } cases[] = {
        {"hei verden", 0, 0, -1, {13, 19}},
        {"hei\tverden", 0, 0, -1, {13, 19}},
        {"hei\xE3\x80\x80verden", 0, 0, -1, {13, 19}},
        {"\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x89", 0, 0, -1, {13}},  // full-width
        {"  hei   verden ", tvk::kSpCollapseSpaces, 0, -1, {13, 19}},
        {"  hei", 0, 0, -1, {3, 3, 13}},
        {"hei", 0, 0, 13, {11, 12}},
        {"hei", 0, 0, 500, {13}},
        {"hei xy", 0, 0, -1, {13, 3, 0}},
        {"hei \xC3\xB8", 0, 0, -1, {13, 3, 21}},
        {"hei <s>", 0, 0, -1, {13, 3, 0}},
        {"hei", 0, 12, -1, {0, 12}},  // the marker and h fall outside the range
        {"", 0, 0, -1, {}},
        {"   ", tvk::kSpCollapseSpaces, 0, -1, {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(tvk::encode_sentencepiece(t, c.text, ids, c.first, c.end, c.flags), 0) << c.text;
        EXPECT_EQ(ids, c.ids) << c.text;
    }
    ASSERT_EQ(tvk::encode_sentencepiece(t, "hei verden", ids, 0, -1, 0), 0);
    // The marker put in front decodes to a space, so unlike the byte-level kind the text does not
    // come back exactly.
    EXPECT_EQ(t.decode(ids), " hei verden");
    // Malformed bytes are copied, not raised.
    ASSERT_EQ(tvk::encode_sentencepiece(t, "hei \xC3", ids, 0, -1, 0), 0);
    EXPECT_EQ(ids, (std::vector<int32_t>{13, 3, 0}));
}

TEST(EncodeSentencePiece, NormalisesLigaturesAndEllipsis) {
    Tokenizer t;
    ASSERT_EQ(t.set_pieces({"<unk>", kMark, "f", "i", ".", "fi", kMark + "fi", "..."}, 0, -1, -1, -1), 0);
    t.model = "bpe";
    t.kind = TokenizerKind::SentencePiece;
    std::vector<int32_t> ids;
    ASSERT_EQ(tvk::encode_sentencepiece(t, "\xEF\xAC\x81\xE2\x80\xA6", ids, 0, -1, 0), 0);
    // The ligature becomes "f" and "i", which merge into "fi" and then with the marker into 6. The
    // ellipsis becomes three dots and stays so: merging joins two pieces at a time, and with no
    // ".." piece the "..." at id 7 cannot be reached.
    EXPECT_EQ(ids, (std::vector<int32_t>{6, 4, 4, 4}));

    Tokenizer no_unk;
    ASSERT_EQ(no_unk.set_pieces({kMark, "a"}, -1, -1, -1, -1), 0);
    no_unk.model = "unigram";
    // Both the marker and "a" are in the vocabulary, yet without an unknown id the call is
    // refused. The kind is still raw bytes here and the call below succeeds, so it is the model
    // name that lets a tokenizer in.
    EXPECT_EQ(tvk::encode_sentencepiece(no_unk, "a", ids, 0, -1, 0), 4);
    no_unk.unk_id = 1;
    EXPECT_EQ(tvk::encode_sentencepiece(no_unk, "a", ids, 0, -1, 0), 0);
    EXPECT_EQ(tvk::encode_sentencepiece(byte_level(), "a", ids, 0, -1, 0), 2);
}
