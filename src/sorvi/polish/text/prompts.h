#pragma once
// The two prompts of the polish step: the message list of one piece-by-piece
// request (a strict system prompt, seven built-in example pairs, the caller's
// pairs, the piece) and the system prompt of the whole-text chain with the
// word list appended. Both are pure.
#include <string>
#include <string_view>
#include <vector>

namespace polish {

// One message of a chat request, in the order the model reads it.
struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};

// A word-list term for the whole-text prompt.
struct VocabularyEntry {
    std::string written;
    std::vector<std::string> spoken;
};

// The whole-text system prompt. `keep_spoken_forms` is true for the
// `som_du_snakker` written form; with false the prompt asks for moderate
// bokmål. Entries are listed sorted by their lower-cased written form.
std::string build_system_prompt(const std::vector<VocabularyEntry>& entries, bool keep_spoken_forms);

}  // namespace polish

namespace polish::text {

// What the rules produced, and what the model should answer for it.
struct ExamplePair {
    std::string input;
    std::string output;
};

// "<tekst>\n" + piece + "\n</tekst>", nothing trimmed or escaped.
std::string wrap_piece(std::string_view piece);

// System prompt, the seven built-in pairs, the caller's pairs in order, then
// the wrapped piece: 16 messages without caller pairs.
std::vector<ChatMessage> build_piece_messages(const std::vector<ExamplePair>& examples, std::string_view piece);

}  // namespace polish::text
