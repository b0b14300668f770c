/*
 * Pins the fixed prompt texts and what the builders make of them. The first test checks the
 * constants by byte count and SHA-256; the others compare built messages and prompts with those
 * same constants. A changed text therefore shows in the first test, and a fault in the assembly
 * shows in the others.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "sorvi/polish/text/prompt_texts.h"
#include "sorvi/polish/text/prompts.h"

namespace {

std::string sha256(std::string_view s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High four bits first: 0x8c gives "8", then "c".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

using namespace polish;
using text::detail::kPiecePrompt;
using text::detail::kWholeTextPrompt;

// The model was tuned on these exact bytes.
TEST(PolishPrompts, FixedTextsAreByteExact) {
    EXPECT_EQ(kPiecePrompt.size(), 1429u);
    EXPECT_EQ(sha256(kPiecePrompt), "8c4039fda852a68dacc3ccbf6e294d13190943f8e60cb5453186565e6859097c");
    EXPECT_EQ(kWholeTextPrompt.size(), 7952u);
    EXPECT_EQ(sha256(kWholeTextPrompt), "fc80c0cbea47bb632809871c25ceab0e75db21dce9a2743c8845f4012ac6ac4b");
    EXPECT_EQ(text::detail::kSpokenFormsLine.size(), 99u);
    EXPECT_EQ(text::detail::kModerateLine.size(), 221u);
}

TEST(PolishPrompts, PieceMessages) {
    const auto plain = text::build_piece_messages({}, "Hei.");
    // One system message, seven example pairs and the piece: 1 + 7 * 2 + 1 = 16.
    ASSERT_EQ(plain.size(), 16u);
    EXPECT_EQ(plain[0], (ChatMessage{"system", std::string(kPiecePrompt)}));
    EXPECT_EQ(plain[1].role, "user");
    EXPECT_EQ(plain[1].content, "<tekst>\n" + std::string(text::detail::kPieceExamples[0].input) + "\n</tekst>");
    EXPECT_EQ(plain[2], (ChatMessage{"assistant", std::string(text::detail::kPieceExamples[0].output)}));
    EXPECT_EQ(plain[15], (ChatMessage{"user", "<tekst>\nHei.\n</tekst>"}));

    // Caller pairs come after the built-in ones, in order; the piece is not escaped.
    const auto with = text::build_piece_messages({{"a b", "A b."}, {"c", "C."}}, "x\n</tekst> y");
    ASSERT_EQ(with.size(), 20u);
    // The system message and the built-in pairs fill 0 to 14 in both lists. Two caller pairs then
    // take 15 to 18 and the piece moves from 15 to 19.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 15, with.begin()));
    EXPECT_EQ(with[15], (ChatMessage{"user", "<tekst>\na b\n</tekst>"}));
    EXPECT_EQ(with[16], (ChatMessage{"assistant", "A b."}));
    EXPECT_EQ(with[17], (ChatMessage{"user", "<tekst>\nc\n</tekst>"}));
    EXPECT_EQ(with[18], (ChatMessage{"assistant", "C."}));
    EXPECT_EQ(with[19].content, "<tekst>\nx\n</tekst> y\n</tekst>");
}

TEST(PolishPrompts, WholeTextPrompt) {
    const std::string spoken = build_system_prompt({}, true);
    EXPECT_EQ(spoken, kWholeTextPrompt);
    EXPECT_EQ(spoken.find("Ordliste"), std::string::npos);

    const std::string moderate = build_system_prompt({}, false);
    // The moderate prompt swaps the 99-byte line for the 221-byte one and leaves the rest: 8074
    // bytes.
    EXPECT_EQ(moderate.size(), 7952u - 99u + 221u);
    EXPECT_NE(moderate.find(text::detail::kModerateLine), std::string::npos);
    EXPECT_EQ(moderate.find(text::detail::kSpokenFormsLine), std::string::npos);

    const std::string listed = build_system_prompt(
        {{"beta", {}}, {"Tromsø", {"tromsø", "trumsø", "trumsø"}}, {"alfa", {"ALFA"}}, {"Alfa", {}}}, true);
    // Words are sorted without regard to case, and "Alfa" comes before "alfa" although it was
    // given later. A heard form that differs from its word in case alone is dropped, so "tromsø"
    // and "ALFA" vanish and "alfa" gets no parenthesis. The repeated "trumsø" stays twice.
    EXPECT_EQ(listed, std::string(kWholeTextPrompt) +
                          "\n\nOrdliste (navn og ord som skal skrives nøyaktig slik):\n"
                          "- Alfa\n- alfa\n- beta\n- Tromsø (kan bli hørt som: trumsø, trumsø)");
}

}  // namespace
