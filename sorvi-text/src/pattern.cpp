#define PCRE2_CODE_UNIT_WIDTH 8
#include "sorvi_text/pattern.h"

#include <pcre2.h>

#include "sorvi_text/prefilter.h"
#include "sorvi_text/unicode.h"
#include "built_tables.h"
#include "text_util.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace sorvi_text {
namespace {

constexpr const char* kWordSet = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
constexpr uint32_t kMatchLimit = 5'000'000;

std::string word_class() { return std::string("[") + kWordSet + "]"; }
std::string non_word_class() { return std::string("[^") + kWordSet + "]"; }

std::string boundary(bool at) {
    const std::string w = word_class();
    if (at) return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
}

// Per-thread matching scratch: a JIT stack larger than the default, and a
// match context carrying it and the match limit.
struct ThreadScratch {
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_context* context = nullptr;
    ThreadScratch() {
        context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context, kMatchLimit);
        stack = pcre2_jit_stack_create(64 * 1024, 4 * 1024 * 1024, nullptr);
        if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~ThreadScratch() {
        pcre2_match_context_free(context);
        if (stack) pcre2_jit_stack_free(stack);
    }
};

pcre2_match_context* thread_context() {
    thread_local ThreadScratch scratch;
    return scratch.context;
}

// The thread's match context with a latest start `limit` for the next
// match; the limit is lifted again when this goes.
class OffsetLimit {
 public:
  explicit OffsetLimit(std::size_t limit) : context_(thread_context()) { pcre2_set_offset_limit(context_, limit); }
  ~OffsetLimit() { pcre2_set_offset_limit(context_, PCRE2_UNSET); }
  OffsetLimit(const OffsetLimit&) = delete;
  OffsetLimit& operator=(const OffsetLimit&) = delete;
  pcre2_match_context* context() const { return context_; }

 private:
  pcre2_match_context* context_;
};

// Per-thread match data, grown to the largest group count seen.
struct ThreadMatchData {
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    ~ThreadMatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* get(uint32_t needed) {
        if (needed > pairs) {
            pcre2_match_data_free(data);
            pairs = std::max<uint32_t>(needed, 16);
            data = pcre2_match_data_create(pairs, nullptr);
        }
        return data;
    }
};

pcre2_match_data* thread_match_data(std::size_t groups) {
    thread_local ThreadMatchData md;
    return md.get(static_cast<uint32_t>(groups + 1));
}

std::size_t utf8_step(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 1;
    const auto c = static_cast<unsigned char>(text[pos]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Do not step past a truncated sequence.
    std::size_t i = 1;
    while (i < n && pos + i < text.size() &&
           (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80)
        ++i;
    return i;
}

bool is_quantifier(std::string_view s, std::size_t i) {
    return i < s.size() && (s[i] == '?' || s[i] == '*' || (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '0'));
}

// Texts longer than this have their needles' summary kept (prefilter.cpp).
constexpr std::size_t kSummedText = 256;

// The ASCII word characters (a-z, A-Z, 0-9, _) by byte; no other byte is one.
constexpr auto kAsciiWord = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 128; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return t;
}();
constexpr bool ascii_word(char c) { return kAsciiWord[static_cast<unsigned char>(c)]; }

// Marks in `opens` the first bytes of the caseless forms of `letter`.
void mark_caseless_leads(char32_t letter, std::array<bool, 256>& opens) {
    for (const char32_t c : detail::caseless_forms(letter)) opens[static_cast<unsigned char>(utf8(c)[0])] = true;
}

// End of the group opened at `open` (the index of its ")"), or npos.
std::size_t group_end(std::string_view s, std::size_t open) {
    int depth = 0;
    bool in_class = false;
    for (std::size_t i = open; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\') { ++i; continue; }
        if (in_class) { if (c == ']') in_class = false; continue; }
        if (c == '[') { in_class = true; if (i + 1 < s.size() && s[i + 1] == ']') ++i; continue; }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// The code point of the UTF-8 character at `i` of a pattern source and its length.
std::pair<char32_t, std::size_t> source_char(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    char32_t cp = b >= 0xF0 ? b & 0x07 : b >= 0xE0 ? b & 0x0F : b & 0x1F;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, n};
}

// The end of the bracket class at `i` (one past its "]") when every member
// is a word character: letters, digits, ranges inside a-z, A-Z or 0-9, \w,
// \d and \p{L..}; npos for any other class.
std::size_t word_class_end(std::string_view s, std::size_t i) {
    std::size_t k = i + 1;
    if (k >= s.size() || s[k] == '^' || s[k] == ']') return std::string_view::npos;
    const auto same_block = [](char a, char b) {
        return (a >= 'a' && b <= 'z' && a <= b) || (a >= 'A' && b <= 'Z' && a <= b) || (a >= '0' && b <= '9' && a <= b);
    };
    while (k < s.size()) {
        const char c = s[k];
        if (c == ']') return k + 1;
        if (c == '\\') {
            if (k + 1 >= s.size()) return std::string_view::npos;
            const char e = s[k + 1];
            if (e == 'w' || e == 'd') {
                k += 2;
                continue;
            }
            if (e == 'p' && s.substr(k + 2).starts_with("{L")) {
                const auto close = s.find('}', k + 2);
                if (close == std::string_view::npos) return std::string_view::npos;
                k = close + 1;
                continue;
            }
            return std::string_view::npos;
        }
        if (c == '[') return std::string_view::npos;  // POSIX names
        if (k + 2 < s.size() && s[k + 1] == '-' && s[k + 2] != ']') {
            if (!same_block(c, s[k + 2])) return std::string_view::npos;
            k += 3;
            continue;
        }
        const auto [cp, len] = source_char(s, k);
        if (!(cp < 0x80 ? ascii_word(static_cast<char>(cp)) && cp != '_' : is_word_char(cp)))
            return std::string_view::npos;
        k += len;
    }
    return std::string_view::npos;
}

// True when every match of the element at `i` begins with a word character
// and the element is not optional: a literal letter or digit, \w, \d,
// \p{L..}, or a plain group whose every alternative begins so.
bool begins_with_word(std::string_view s, std::size_t i, int depth = 0) {
    if (i >= s.size() || depth > 4) return false;
    const char c = s[i];
    if (ascii_word(c)) return !is_quantifier(s, i + 1);
    if (static_cast<unsigned char>(c) >= 0xC0) {
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        char32_t cp = 0;
        const auto b = static_cast<unsigned char>(c);
        cp = b >= 0xF0 ? b & 0x07 : b >= 0xE0 ? b & 0x0F : b & 0x1F;
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        return is_word_char(cp) && !is_quantifier(s, i + n);
    }
    if (c == '[') {
        const std::size_t end = word_class_end(s, i);
        return end != std::string_view::npos && !is_quantifier(s, end);
    }
    if (c == '\\' && i + 1 < s.size()) {
        const char e = s[i + 1];
        if (e == 'w' || e == 'd') return !is_quantifier(s, i + 2);
        if (e == 'p' && s.substr(i + 2).starts_with("{L")) {
            const auto close = s.find('}', i + 2);
            return close != std::string_view::npos && !is_quantifier(s, close + 1);
        }
        return false;
    }
    if (c != '(') return false;
    std::size_t body = i + 1;
    if (s.substr(body).starts_with("?:")) body += 2;
    else if (s.substr(body).starts_with("?i:")) body += 3;
    else if (s.substr(body).starts_with("?-i:")) body += 4;
    else if (body < s.size() && s[body] == '?') return false;  // assertions, named groups, flags
    const auto end = group_end(s, i);
    if (end == std::string_view::npos || is_quantifier(s, end + 1)) return false;
    // Every top-level alternative must begin with a word character.
    int d = 0;
    bool in_class = false;
    std::size_t alt = body;
    for (std::size_t k = body; k <= end; ++k) {
        const char x = s[k];
        if (x == '\\') { ++k; continue; }
        if (in_class) { if (x == ']') in_class = false; continue; }
        if (x == '[') { in_class = true; continue; }
        if (x == '(') { ++d; continue; }
        if (x == ')' && d > 0) { --d; continue; }
        if (d == 0 && (x == '|' || k == end)) {
            if (!begins_with_word(s, alt, depth + 1)) return false;
            alt = k + 1;
        }
    }
    return true;
}

// Length of the escape sequence that starts with the backslash at `i`.
std::size_t escape_length(std::string_view s, std::size_t i) {
    const std::size_t n = i + 1;
    if (n >= s.size()) return 1;
    const auto until = [&](char close) {
        const auto e = s.find(close, n + 1);
        return e == std::string_view::npos ? s.size() - i : e + 1 - i;
    };
    const char e = s[n];
    const bool braced = n + 1 < s.size() && (s[n + 1] == '{' || s[n + 1] == '<');
    if (braced && (e == 'x' || e == 'p' || e == 'P' || e == 'o' || e == 'N' || e == 'g' || e == 'k'))
        return until(s[n + 1] == '{' ? '}' : '>');
    if (e == 'x') {
        std::size_t k = n + 1;
        while (k < s.size() && k < n + 3 && std::isxdigit(static_cast<unsigned char>(s[k]))) ++k;
        return k - i;
    }
    if (e >= '0' && e <= '9') {
        std::size_t k = n + 1;
        while (k < s.size() && k < n + 3 && s[k] >= '0' && s[k] <= '9') ++k;
        return k - i;
    }
    if (e == 'c' || ((e == 'p' || e == 'P') && n + 1 < s.size())) return 3;
    if (static_cast<unsigned char>(e) >= 0xC0) {
        std::size_t k = n + 1;
        while (k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) ++k;
        return k - i;
    }
    return 2;
}

}  // namespace

Captures::Captures(std::string_view subject, std::vector<std::size_t> spans)
    : Captures(subject, spans.data(), spans.size()) {}

Captures::Captures(std::string_view subject, const std::size_t* spans, std::size_t count) : subject_(subject) {
    assign(spans, count);
}

Captures::Captures(const Captures& other) : subject_(other.subject_) { assign(other.spans(), other.count_); }

Captures::Captures(Captures&& other) noexcept : subject_(other.subject_), count_(other.count_) {
    if (count_ <= kInline) {
        std::copy(other.inline_, other.inline_ + count_, inline_);
    } else {
        heap_ = other.heap_;
        other.count_ = 0;
    }
}

Captures& Captures::operator=(const Captures& other) {
    if (this != &other) {
        release();
        subject_ = other.subject_;
        assign(other.spans(), other.count_);
    }
    return *this;
}

Captures& Captures::operator=(Captures&& other) noexcept {
    if (this != &other) {
        release();
        subject_ = other.subject_;
        count_ = other.count_;
        if (count_ <= kInline) {
            std::copy(other.inline_, other.inline_ + count_, inline_);
        } else {
            heap_ = other.heap_;
            other.count_ = 0;
        }
    }
    return *this;
}

void Captures::assign(const std::size_t* spans, std::size_t count) {
    if (count <= kInline) {
        std::copy(spans, spans + count, inline_);
    } else {
        heap_ = new std::size_t[count];
        std::copy(spans, spans + count, heap_);
    }
    count_ = count;
}

bool Captures::matched(std::size_t group) const {
    return group < size() && spans()[group * 2] != PCRE2_UNSET;
}

std::string_view Captures::operator[](std::size_t group) const {
    if (!matched(group)) return {};
    return subject_.substr(start(group), end(group) - start(group));
}

namespace {

// One character class of a pattern, asked character by character: PCRE2's
// answers for the characters below U+0800 are kept as they are first asked
// (threads share a pattern, so each answer is an atomic byte); other
// characters are asked each time, and an invalid byte matches no class.
class ClassSet {
 public:
  // The class as written and its code; a null code is compiled when first
  // needed (when the answers below U+0800 were given by `fill`).
  ClassSet(std::string token, pcre2_code* code) : token_(std::move(token)), code_(code) {}
  ClassSet(const ClassSet&) = delete;
  ClassSet& operator=(const ClassSet&) = delete;
  ~ClassSet() { pcre2_code_free(code_); }

  // PCRE2's code for a class as written; null when it does not compile.
  static pcre2_code* compile_token(std::string_view token);
  // The answers for every character below U+0800, one bit each, read in
  // place of asking PCRE2 (the ASCII ones copied to the table read first).
  void fill(std::span<const std::uint64_t, 32> members) {
      for (unsigned c = 0; c < 0x80; ++c)
          table_[c].store(members[c >> 6] >> (c & 63) & 1 ? kMember : kOther, std::memory_order_relaxed);
      known_ = members.data();
  }
  // Those answers, asked of PCRE2.
  std::array<std::uint64_t, 32> members(pcre2_match_data* md) const {
      std::array<std::uint64_t, 32> bits{};
      for (char32_t c = 0; c < kTable; ++c)
          if (member_at(utf8(c), 0, md) != 0) bits[c >> 6] |= std::uint64_t{1} << (c & 63);
      return bits;
  }

  // Bytes of the member character at `pos`; 0 when the character there is no member.
  std::size_t member_at(std::string_view text, std::size_t pos, pcre2_match_data* md) const {
      if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
          std::uint8_t known = table_[b].load(std::memory_order_relaxed);
          if (known == kUnknown) {
              known = ask(text.substr(pos, 1), md) ? kMember : kOther;
              table_[b].store(known, std::memory_order_relaxed);
          }
          return known == kMember ? 1 : 0;
      }
      const auto d = decode_at(text, pos);
      const std::string_view one = text.substr(pos, d.len);
      if (d.cp < kTable && known_) return known_[d.cp >> 6] >> (d.cp & 63) & 1 ? d.len : 0;
      if (d.cp < kTable) {
          std::uint8_t known = table_[d.cp].load(std::memory_order_relaxed);
          if (known == kUnknown) {
              known = ask(one, md) ? kMember : kOther;
              table_[d.cp].store(known, std::memory_order_relaxed);
          }
          return known == kMember ? d.len : 0;
      }
      if (d.cp == 0xFFFD && one != "\xEF\xBF\xBD") return 0;
      return ask(one, md) ? d.len : 0;
  }
  // member_at with the answer for a known ASCII character read in place.
  std::size_t member_fast(std::string_view text, std::size_t pos, pcre2_match_data* md) const {
      if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
          const std::uint8_t known = table_[b].load(std::memory_order_relaxed);
          if (known != kUnknown) return known == kMember ? 1 : 0;
      }
      return member_at(text, pos, md);
  }
  std::size_t width(std::string_view text, std::size_t pos) const {
      return static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_at(text, pos).len;
  }

 private:
  static constexpr char32_t kTable = 0x800;
  enum : std::uint8_t { kUnknown, kOther, kMember };
  // The character alone: a match over the whole text would check all of its rest.
  bool ask(std::string_view one, pcre2_match_data* md) const {
      const pcre2_code* code = this->code();
      if (!code) return false;
      const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(one.data()), one.size(), 0,
                                 PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, md, nullptr);
      return rc >= 0 && pcre2_get_ovector_pointer(md)[1] == one.size();
  }
  const pcre2_code* code() const {
      std::call_once(made_, [this] {
          if (!code_) code_ = compile_token(token_);
      });
      return code_;
  }
  std::string token_;
  mutable pcre2_code* code_;
  mutable std::once_flag made_;
  const std::uint64_t* known_ = nullptr;  // the build's answers below U+0800, when it has them
  mutable std::array<std::atomic<std::uint8_t>, kTable> table_{};
};

// Length of the character class (a bracket class, \p{..}, \P{..}, \w, \s,
// \d or their negations) at `i`; 0 when there is none.
std::size_t class_token(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == '\\') {
        if (i + 1 >= s.size()) return 0;
        const char e = s[i + 1];
        if (e == 'p' || e == 'P') {
            if (i + 2 >= s.size() || s[i + 2] != '{') return 0;
            const auto close = s.find('}', i + 3);
            return close == std::string_view::npos ? 0 : close + 1 - i;
        }
        return std::string_view("wWsSdD").find(e) != std::string_view::npos ? 2 : 0;
    }
    if (s[i] != '[') return 0;
    std::size_t k = i + 1;
    if (k < s.size() && s[k] == '^') ++k;
    if (k < s.size() && s[k] == ']') ++k;
    for (; k < s.size(); ++k) {
        if (s[k] == '\\') { ++k; continue; }
        if (s[k] == '[') return 0;  // POSIX names and nested sets: left to PCRE2
        if (s[k] == ']') return k + 1 - i;
    }
    return 0;
}

}  // namespace

// A pattern that is a run of one character class (`[..]+`, `\p{L}+`), one
// class followed by a run of another (`[..][..]*`), or runs of one class
// joined by single characters of another (`[..]+(?:[..][..]+)*`): matched by
// a scan, as PCRE2 would match it (leftmost start, greedy runs), without its
// per-match set-up. The rules run such word and space runs thousands of
// times a text.
struct ClassRun {
    std::unique_ptr<ClassSet> first, rest, joiner;
    std::string first_char;  // the first class when it is one character written as such

    // The class token at `i`, or a character standing for itself (a line
    // break, a tab or a printable ASCII character that is no operator).
    static std::size_t token(std::string_view s, std::size_t i) {
        if (const std::size_t n = class_token(s, i)) return n;
        if (s.substr(i).starts_with("\\n") || s.substr(i).starts_with("\\t")) return 2;
        const bool plain = i < s.size() && s[i] >= ' ' && s[i] < 0x7F && !detail::is_ascii_letter(s[i]) &&
                           std::string_view("\\^$.|?*+()[]{}#").find(s[i]) == std::string_view::npos;
        return plain ? 1 : 0;
    }

    static std::unique_ptr<ClassRun> recognise(std::string_view source) {
        const std::size_t a = token(source, 0);
        if (a == 0 || a >= source.size()) return nullptr;
        std::string_view first = source.substr(0, a), rest, joiner;
        if (source.substr(a) == "+") {
            rest = first;
        } else if (source.substr(a, 4) == "+(?:") {
            // first+(?:joiner first+)*
            const std::size_t j = class_token(source, a + 4);
            if (j == 0 || source.substr(a + 4 + j) != std::string(first) + "+)*") return nullptr;
            rest = first;
            joiner = source.substr(a + 4, j);
        } else {
            const std::size_t b = token(source, a);
            if (b == 0 || source.substr(a + b) != "*") return nullptr;
            rest = source.substr(a, b);
        }
        // A single character is a run only as the first of a class then a run of another.
        if (class_token(source, 0) == 0 && (rest == first || !joiner.empty())) return nullptr;
        auto run = std::make_unique<ClassRun>();
        if (class_token(source, 0) == 0) run->first_char = first == "\\n" ? "\n" : first == "\\t" ? "\t" : std::string(first);
        run->first = compile_class(first);
        run->rest = compile_class(rest);
        if (!joiner.empty()) {
            run->joiner = compile_class(joiner);
            if (!run->joiner) return nullptr;
        }
        if (!run->first || !run->rest) return nullptr;
        return run;
    }

    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from,
                                                            pcre2_match_data* md) const {
        for (std::size_t pos = from; pos < text.size();) {
            if (first_char.size() == 1) {
                // One ASCII character opens a match: look for it directly.
                const void* at = std::memchr(text.data() + pos, first_char[0], text.size() - pos);
                if (!at) return std::nullopt;
                pos = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
            }
            const std::size_t n = first->member_fast(text, pos, md);
            if (n == 0) {
                pos += first->width(text, pos);
                continue;
            }
            std::size_t end = pos + n;
            for (;;) {
                while (end < text.size()) {
                    const std::size_t m = rest->member_fast(text, end, md);
                    if (m == 0) break;
                    end += m;
                }
                if (!joiner || end >= text.size()) break;
                const std::size_t j = joiner->member_fast(text, end, md);
                if (j == 0 || end + j >= text.size()) break;
                const std::size_t m = rest->member_fast(text, end + j, md);
                if (m == 0) break;
                end += j + m;
            }
            return std::pair{pos, end};
        }
        return std::nullopt;
    }

  // PCRE2's answers for one class token, or null when it does not compile.
  static std::unique_ptr<ClassSet> compile_class(std::string_view token);
};

// A pattern that opens with optional runs of single character classes
// (`\s*`, ` *`, `\s*,?\s*`): PCRE2 would try it at every character of
// them. Its leftmost match starts where the rest's leftmost match starts,
// moved back over the longest text before it the runs can match; the whole
// pattern is then matched from there alone.
// The offsets of the "|"s of `s` outside every group and class, given to
// `at` in order until it returns false.
template <class F>
void top_bars(std::string_view s, F&& at) {
    int depth = 0;
    bool in_class = false;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const char c = s[k];
        if (c == '\\') { ++k; continue; }
        if (in_class) { if (c == ']') in_class = false; continue; }
        if (c == '[') { in_class = true; if (k + 1 < s.size() && s[k + 1] == '^') ++k; if (k + 1 < s.size() && s[k + 1] == ']') ++k; continue; }
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == '|' && depth == 0 && !at(k)) return;
    }
}

// The top-level alternatives of `s` (no group or class left open).
std::vector<std::string_view> top_alternatives(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    top_bars(s, [&](std::size_t k) {
        parts.push_back(s.substr(start, k - start));
        start = k + 1;
        return true;
    });
    parts.push_back(s.substr(start));
    return parts;
}

// Whether `s` has a "|" outside every group and class.
bool has_top_alternative(std::string_view s) {
    bool any = false;
    top_bars(s, [&](std::size_t) { return !(any = true); });
    return any;
}

// A pattern `\b(?:a|b|...)` of several alternatives, each opening with a
// word or a group of words and then a literal space or comma, or a group
// whose every alternative opens with one (`(?:et|ett) smilefjes`,
// `komma(?:,| og) ...`): PCRE2 would try its whole alternation at nearly
// every letter. A match can only start where a run of ASCII letters, not
// after another letter, is one of the words and is followed by what may
// follow that word, and the byte after that is one that may come there
// (the first letter of the next word, where the alternatives name it);
// other characters are left to PCRE2 (a run going on in a non-ASCII
// character, and the lead bytes of characters that may be caseless forms
// of ASCII letters or open a word of the list).
struct FirstWords {
    struct Word {
        std::string text;    // lower case ASCII
        std::string follow;  // the bytes that may come right after it
        // The ASCII bytes (letters lower-cased) that may come after those;
        // any when `any_next`. A non-ASCII byte there is always let through.
        std::string next;
        bool any_next = false;
    };
    std::vector<Word> words;
    // Per first letter: a bit per word length among the words.
    std::array<std::uint32_t, 26> lengths{};
    // Per first letter: a bit n where a word goes on after n ASCII letters
    // in a non-ASCII letter or in one with a non-ASCII caseless partner (i,
    // k, s): only a run of that length going on in a non-ASCII character
    // may open that word.
    std::array<std::uint32_t, 26> wide_at{};
    bool non_ascii_start = false;  // a word opens with a non-ASCII character

    static constexpr std::size_t kFewestAlternatives = 4;
    static std::unique_ptr<FirstWords> recognise(std::string_view source);
    // The first start at or after `from` a match may have; npos when none.
    std::size_t next_start(std::string_view text, std::size_t from) const;
};

// A caseless alternation of spoken phrases after a boundary
// (`(?i)\b(?:(?:et|ett) smilefjes\b|med ordet \w+|...)`): each alternative a
// row of lower-case letters, spaces and commas, groups of such pieces and
// optional single letters, ending in nothing, a boundary or a run of word
// characters. PCRE2 would try the whole alternation at every word. Matched
// where a word starts and its first letter opens an alternative: the
// alternatives, and the pieces of each group, are tried in their order as
// PCRE2 tries them (the first way that matches is the match), a text
// character matching a letter when detail::caseless_letter maps it there.
struct Phrases {
    struct Item {
        std::vector<std::u32string> pieces;  // tried in order; an empty piece matches nothing
    };
    enum class Tail : std::uint8_t { None, Boundary, WordRun };
    struct Alternative {
        std::vector<Item> items;
        Tail tail = Tail::None;
    };
    std::vector<Alternative> alternatives;
    // What a letter may open: the alternatives in their order, each with
    // the pieces of its first item that open with the letter (the others
    // cannot match there).
    struct Opening {
        std::uint16_t alternative, piece;
        std::string ascii;  // the piece's ASCII start (the whole piece when `whole`)
        bool whole = false;
    };
    struct Row {
        char32_t letter;
        std::vector<Opening> openings;
        std::size_t longest = 0;  // bytes of its longest ASCII piece (at most kFolded)
        // The ASCII second characters of the pieces (lower case), whether a
        // non-ASCII character may be one, and whether a piece has one letter only.
        std::array<bool, 128> seconds{};
        bool wide_second = false, single = false;
    };
    static constexpr std::size_t kFolded = 32;
    std::vector<Row> rows;
    std::array<std::int8_t, 128> ascii_row;  // the row of each ASCII letter (either case); -1 for none
    std::array<bool, 256> opens{};  // the first bytes of the rows' letters' caseless forms

    static std::unique_ptr<Phrases> recognise(std::string_view source);
    std::optional<Captures> find(std::string_view text, std::size_t from) const;
    // The end of alternative `a`'s match from `pos` on, item `k` on; npos for none.
    static std::size_t match(const Alternative& a, std::size_t k, std::string_view text, std::size_t pos);
    // Whether the character after the first at `pos` may be the second of a piece of `row`.
    bool opens_at(const Row& row, std::string_view text, std::size_t pos, std::size_t first_len) const;
    // The match of the first of the row's openings that matches at `pos`.
    std::optional<Captures> match_row(const Row& row, std::string_view text, std::size_t pos) const;
};

// Two words of given lists, each with an optional run of letters after a
// space, joined by ", " (`(?i)\b(jeg|du|...)( [\p{L}]+)?, (jeg|du|...)( [\p{L}]+)?\b`),
// with a finder naming where matches start: matched at those places as
// PCRE2 matches it. The words are tried in their order (caseless, as
// Phrases reads them); a run is taken whole or not at all, as only a whole
// run can be followed by ", " or a boundary.
struct WordPair {
    std::vector<std::u32string> firsts, seconds;
    std::unique_ptr<ClassSet> letter;  // [\p{L}]
    // Per ASCII letter (lower case), the words of each list opening with
    // it, in their order; a non-ASCII character is tried with all.
    struct Openers {
        std::array<std::vector<std::uint8_t>, 128> by_letter;
        std::vector<std::uint8_t> all;
    };
    Openers first_openers, second_openers;
    static void index(const std::vector<std::u32string>& words, Openers& out);
    // The words of `list` that may open at `pos`.
    static const std::vector<std::uint8_t>& openers(const Openers& list, std::string_view text, std::size_t pos);

    static std::unique_ptr<WordPair> recognise(std::string_view source);
    // The match starting at `pos`, if there is one.
    std::optional<Captures> at(std::string_view text, std::size_t pos, pcre2_match_data* md) const;
    // The end of the run of letters after a space at `pos`; npos when there is none.
    std::size_t run_after_space(std::string_view text, std::size_t pos, pcre2_match_data* md) const;
};

// A pattern whose every match begins with a character of one rare class
// (digits, capitals; after a word boundary, or inside an opening group):
// PCRE2 would try it at every character where it has no faster start. It
// is tried only at the members of the class, and after a boundary only
// where no word character comes before.
struct FirstClass {
    std::unique_ptr<ClassSet> first;
    bool boundary = false;

    static std::unique_ptr<FirstClass> recognise(std::string_view source);
    // The first start at or after `from` a match may have; npos when none.
    std::size_t next_start(std::string_view text, std::size_t from, pcre2_match_data* md) const;
};

struct LeadRun {
    struct Lead {
        std::unique_ptr<ClassSet> set;
        bool many = false;  // "*" (else "?")
        bool no_word = false;  // its class holds no word character, as written
    };
    std::vector<Lead> leads;
    std::unique_ptr<Pattern> rest;

    static std::unique_ptr<LeadRun> recognise(std::string_view source, Pattern::Jit jit);
    // The earliest start at or after `from` from which the leads match the
    // text up to `at`.
    std::size_t back_from(std::string_view text, std::size_t at, std::size_t from, pcre2_match_data* md) const;
    // True when the whole's match is the leads' run before its rest's match
    // and that match: one greedy run of a class that holds no character a
    // keyword rest may open with (see Keyword).
    bool run_then_rest = false;
};

// A caseless spoken word or phrase between boundaries and an optional tail
// (`(?i)\bny linje\b[,:]?\s*`, `(?i)\bkomma\b`): lower-case letters (ASCII,
// æ, ø, å) and single spaces, then nothing, `\s*` or `[..]?\s*` with ASCII
// signs in the class. Matched by a scan, as PCRE2 matches it: a text
// character matches a letter when detail::caseless_letter maps it there
// (its caseless partners: capitals, the Kelvin and Angstrom signs, the long s), the
// boundaries look at the characters beside it (an invalid byte is no word
// character), and the tail is taken greedily.
struct Keyword {
    std::u32string letters;
    std::array<bool, 256> opens{};  // the first bytes of the first letter's partners
    std::string signs;              // the tail's optional sign; empty for none
    bool spaces = false;            // the tail's \s*
    bool tail = false;

    static std::unique_ptr<Keyword> recognise(std::string_view source);
    // The leftmost match at or after `from`.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from,
                                                            pcre2_match_data* md) const;
};

// A plain alternation of words after a boundary, as one group or none,
// then a boundary, a boundary and an optional "." as a group, or a "." and
// spaces (`\b(Mandag|Tirsdag|...)\b`, `\b(osv|mvh)\b(\.)?`,
// `\b(?:Ny linje|ny linje)\.\s*`): the words are compared byte for byte at
// each place one may open, in their order, as PCRE2 tries them.
struct Literals {
    std::vector<std::string> words;
    // Per first byte, the words opening with it, in their order.
    std::array<std::vector<std::uint16_t>, 256> by_first;
    std::array<bool, 256> opens{};
    // The distinct pairs of first bytes of the words, when every word has two.
    std::vector<std::pair<unsigned char, unsigned char>> first_pairs;
    bool short_word = false;
    bool group = false;
    enum class Tail { Boundary, OptionalDot, DotThenSpaces } tail = Tail::Boundary;

    static std::unique_ptr<Literals> recognise(std::string_view source);
    // The leftmost match at or after `from`.
    std::optional<Captures> find(std::string_view text, std::size_t from, pcre2_match_data* md) const;
    std::size_t groups() const { return (group ? 1 : 0) + (tail == Tail::OptionalDot ? 1 : 0); }
};

// Whole words of given shapes between boundaries, then an optional sign
// as a group (`\b(?:[eE]+[hH]+[mM]*|[mM]{2,}|ee+)\b([,.]?)`): each shape is
// a row of letters or classes of letters, each once or repeated. Matched
// where a word starts: as every shape takes letters only and a boundary
// follows, PCRE2 matches there exactly when the whole run of word
// characters from there has one of the shapes.
struct WordShapes {
    struct Item {
        std::u32string letters;  // the class's members
        std::size_t least = 1, most = 1;  // most == npos: no bound
    };
    std::vector<std::vector<Item>> shapes;
    std::array<bool, 256> opens{};
    std::array<bool, 128> ascii_letters{};  // the ASCII letters of any shape
    std::u32string other_letters;           // and the others
    std::string signs;  // the optional sign group's members; none when empty
    bool sign_group = false;
    bool whole_text = false;  // `^(?:...)$`: the whole text is one word of a shape
    bool chain = false;       // `\b(A)(?:-A)+\b`: two words of a shape or more, joined by hyphens

    static std::unique_ptr<WordShapes> recognise(std::string_view source);
    std::optional<Captures> find(std::string_view text, std::size_t from) const;
    // Whether the characters `word` have one of the shapes.
    bool has_shape(std::u32string_view word) const;
    // The end of the run of word characters at `pos`, its characters in
    // `word`; `shaped` when it has a shape.
    std::size_t run_at(std::string_view text, std::size_t pos, std::u32string& word, bool& shaped) const;
};

namespace {
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;

// Where the table maker collects the codes compiled; null otherwise.
std::vector<built::MadeCode>* g_made_codes = nullptr;

// Which code of a source: `limited` allows a latest start per match;
// `valid_only` is compiled without PCRE2_MATCH_INVALID_UTF, for subjects
// known to be valid UTF-8, matched with PCRE2_NO_UTF_CHECK.
struct CodeForm {
    bool limited = false;
    bool valid_only = false;
};

// The code the build serialised for `source`, or null (none, or made by
// another PCRE2 than the one running).
pcre2_code* built_code(std::string_view source, CodeForm form) {
    const auto rows = built::pattern_codes();
    const auto key = std::tuple(source, form.limited, form.valid_only);
    const auto row = std::lower_bound(rows.begin(), rows.end(), key, [](const built::PatternCode& r, const auto& k) {
        return std::tuple(r.source, r.limited, r.valid_only) < k;
    });
    if (row == rows.end() || std::tuple(row->source, row->limited, row->valid_only) != key) return nullptr;
    pcre2_code* code = nullptr;
    if (pcre2_serialize_decode(&code, 1, row->bytes.data(), nullptr) != 1) return nullptr;
    return code;
}

// PCRE2's code for the rules' `source` in `form`.
std::expected<pcre2_code*, std::string> compile_code(std::string_view source, CodeForm form) {
    if (pcre2_code* code = built_code(source, form)) return code;
    auto rewritten = rewrite_word_classes(source);
    if (!rewritten) return std::unexpected(rewritten.error());
    int error = 0;
    PCRE2_SIZE offset = 0;
    const uint32_t options = (form.valid_only ? kCompileOptions & ~PCRE2_MATCH_INVALID_UTF : kCompileOptions) |
                             (form.limited ? PCRE2_USE_OFFSET_LIMIT : 0u);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten->data()), rewritten->size(), options,
                                     &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        return std::unexpected("pattern error at offset " + std::to_string(offset) + " of the rewritten source: " +
                               reinterpret_cast<const char*>(message));
    }
    if (g_made_codes) {
        uint8_t* bytes = nullptr;
        PCRE2_SIZE size = 0;
        const pcre2_code* one = code;
        if (pcre2_serialize_encode(&one, 1, &bytes, &size, nullptr) == 1) {
            g_made_codes->push_back(
                {std::string(source), form.limited, form.valid_only, std::vector<std::uint8_t>(bytes, bytes + size)});
            pcre2_serialize_free(bytes);
        }
    }
    return code;
}

std::size_t capture_count(const pcre2_code* code) {
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    return groups;
}
}  // namespace

// A code to match with and the options it is matched with.
struct Matcher {
    const pcre2_code* code;
    uint32_t options;
    std::size_t start;  // the start offset to match from
};

struct Pattern::Code {
    pcre2_code* code = nullptr;
    // The interpreter's code for subjects known to be valid UTF-8: with
    // PCRE2_MATCH_INVALID_UTF PCRE2 checks the subject from the start
    // offset to its end at every call, which makes many calls over one
    // text quadratic. Made at the first such subject.
    pcre2_code* valid_code = nullptr;
    std::size_t groups = 0;
    std::size_t lookbehind = 0;  // characters a match may look back before its start
    // The source; a built-in pattern's is compiled at its first search.
    std::string source;
    std::unique_ptr<ClassRun> run;
    std::unique_ptr<Keyword> keyword;
    std::unique_ptr<Literals> literals;
    std::unique_ptr<WordShapes> shapes;
    std::unique_ptr<LeadRun> lead;
    std::unique_ptr<FirstClass> first;
    std::unique_ptr<FirstWords> words;
    std::unique_ptr<Phrases> phrases;
    std::unique_ptr<WordPair> pair;  // with `starts`
    StartFinder starts = nullptr;
    // Pieces every match contains; a text without them is not searched.
    std::optional<prefilter::Needles> needles;
    // Machine code is made before the first match PCRE2 tries: many
    // patterns meet no text that passes their needles, or no start.
    bool jit = false;
    std::once_flag prepared, jitted, valid_made;
    std::atomic<bool> ready{false};  // prepared and, when asked, JIT-compiled
    std::atomic<bool> valid_ready{false};  // valid_code made (or failed)
    // Whether matches are tried from given starts (under an offset limit).
    bool limited() const { return lead != nullptr || first != nullptr || words != nullptr || starts != nullptr; }
    void prepare() {
        std::call_once(prepared, [this] {
            if (!code) {
                auto made = compile_code(source, {limited(), false});
                if (!made) tokens::pattern_compile_failed(source, made.error());
                code = *made;
                groups = capture_count(code);
            }
            uint32_t chars = 0;
            pcre2_pattern_info(code, PCRE2_INFO_MAXLOOKBEHIND, &chars);
            lookbehind = chars;
        });
        // The table maker keeps the interpreter's other code too.
        if (g_made_codes && !jit) make_valid();
    }
    // The code to match with, prepared and JIT-compiled.
    const pcre2_code* matcher() {
        if (ready.load(std::memory_order_acquire)) return code;
        prepare();
        // JIT is an optimisation: the interpreter serves where it is missing.
        if (jit) std::call_once(jitted, [this] { pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); });
        ready.store(true, std::memory_order_release);
        return code;
    }
    void make_valid() {
        std::call_once(valid_made, [this] {
            // It compiled in the other form: should this fail, that one serves.
            if (auto made = compile_code(source, {limited(), true})) valid_code = *made;
        });
    }
    // The code for the next call over a subject from `start`: for the
    // interpreter the subject's UTF-8 is checked once, here (cheaper than
    // PCRE2's check, which it then skips). In a valid subject a start
    // inside a character moves on to the next one, where the machine code
    // (which reads the bytes there as invalid) would try first.
    [[gnu::always_inline]] Matcher matcher(Pattern::SubjectCheck& check, std::string_view text, std::size_t start) {
        if (jit && ready.load(std::memory_order_acquire)) return {code, 0, start};
        return first_matcher(check, text, start);
    }
    [[gnu::noinline]] Matcher first_matcher(Pattern::SubjectCheck& check, std::string_view text, std::size_t start) {
        if (jit) return {matcher(), 0, start};
        if (check.invalid) return {matcher(), 0, start};
        // PCRE2 reads the text from its longest look-behind before the start on.
        prepare();
        std::size_t from = start > 4 * lookbehind ? start - 4 * lookbehind : 0;
        while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
        if (from < check.valid_from) {
            const std::size_t stop = std::min(check.valid_from, text.size());
            const bool valid = from == 0 && stop == text.size() ? prefilter::valid_utf8(text)
                                                                : is_valid_utf8(text.substr(from, stop - from));
            if (!valid) {
                check.invalid = true;
                return {matcher(), 0, start};
            }
            check.valid_from = from;
        }
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
        const auto [made, options] = interpreter();
        return {made, options, start};
    }
    // The interpreter's code for a subject known to be valid UTF-8, and its options.
    std::pair<const pcre2_code*, uint32_t> interpreter() {
        if (!valid_ready.load(std::memory_order_acquire)) {
            make_valid();
            valid_ready.store(true, std::memory_order_release);
        }
        if (valid_code) return {valid_code, PCRE2_NO_UTF_CHECK};
        return {matcher(), 0};
    }
    void recognise(std::string_view source, Jit jit);
    ~Code() {
        pcre2_code_free(code);
        pcre2_code_free(valid_code);
    }
};

Pattern::Pattern(std::string source, std::unique_ptr<Code> code) : source_(std::move(source)), code_(std::move(code)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

std::expected<std::string, std::string> rewrite_word_classes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 64);
    bool in_class = false;
    bool class_start = false;  // just after "[" or "[^": a "]" here is literal
    // The element just copied must end in a word character (a literal
    // letter, \w, \d or \p{L..}, possibly repeated with "+").
    bool word_before = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            const char n = s[i + 1];
            if (n == 'Q') {  // literal run up to \E
                const auto e = s.find("\\E", i + 2);
                const std::size_t stop = e == std::string_view::npos ? s.size() : e + 2;
                out.append(s.substr(i, stop - i));
                i = stop - 1;
                class_start = false;
                word_before = false;
                continue;
            }
            class_start = false;
            if (!in_class) {
                if (n == 'w') { out += word_class(); ++i; word_before = true; continue; }
                if (n == 'W') { out += non_word_class(); ++i; word_before = false; continue; }
                if (n == 'b') {
                    // Cheaper forms where one side is known to be a word character.
                    if (begins_with_word(s, i + 2)) out += "(?<!" + word_class() + ")";
                    else if (word_before) out += "(?!" + word_class() + ")";
                    else out += boundary(true);
                    ++i;
                    word_before = false;
                    continue;
                }
                if (n == 'B') { out += boundary(false); ++i; word_before = false; continue; }
                if (n == 'p' && s.substr(i + 2).starts_with("{L")) {
                    const auto close = s.find('}', i + 2);
                    if (close != std::string_view::npos) {
                        out.append(s.substr(i, close + 1 - i));
                        i = close;
                        word_before = true;
                        continue;
                    }
                }
                word_before = n == 'd';
                // Copy multi-character escapes whole (\x2e, \x{..}, \p{..}, \012, \cA).
                const std::size_t len = escape_length(s, i);
                out.append(s.substr(i, len));
                i += len - 1;
                continue;
            } else {
                if (n == 'w') { out += kWordSet; ++i; continue; }
                if (n == 'W') return std::unexpected("\\W inside a character class is not supported");
            }
            out += c;
            out += n;
            ++i;
            continue;
        }
        if (!in_class) {
            if (c == '[') {
                in_class = true;
                class_start = true;
                word_before = false;
                out += c;
                if (i + 1 < s.size() && s[i + 1] == '^') { out += '^'; ++i; }
                continue;
            }
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0xC0) word_before = is_word_char(decode_at(s, i).cp);
            else if (u < 0x80 && c != '+') word_before = ascii_word(c);
        } else {
            if (c == '[' && i + 1 < s.size() && s[i + 1] == ':') {  // [:alpha:]
                const auto e = s.find(":]", i + 2);
                if (e != std::string_view::npos) {
                    out.append(s.substr(i, e + 2 - i));
                    i = e + 1;
                    class_start = false;
                    continue;
                }
            }
            if (c == ']' && !class_start) in_class = false;
            class_start = false;
        }
        out += c;
    }
    return out;
}


pcre2_code* ClassSet::compile_token(std::string_view token) {
    auto rewritten = rewrite_word_classes(token);
    if (!rewritten) return nullptr;
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten->data()), rewritten->size(), kCompileOptions, &error,
                         &offset, nullptr);
}

namespace {
// Where the table maker collects the classes asked about (from its first
// compile of the built-in patterns on); null otherwise.
std::vector<built::MadeClass>* g_made_classes = nullptr;
std::vector<built::MadeClass>& made_classes() {
    static std::vector<built::MadeClass> all;
    return all;
}
}  // namespace

std::unique_ptr<ClassSet> ClassRun::compile_class(std::string_view token) {
    const auto rows = built::class_tables();
    const auto row = std::lower_bound(rows.begin(), rows.end(), token,
                                      [](const built::ClassTable& r, std::string_view t) { return r.token < t; });
    if (row != rows.end() && row->token == token) {
        auto set = std::make_unique<ClassSet>(std::string(token), nullptr);
        set->fill(row->members);
        return set;
    }
    pcre2_code* code = ClassSet::compile_token(token);
    if (!code) return nullptr;
    auto set = std::make_unique<ClassSet>(std::string(token), code);
    if (g_made_classes) g_made_classes->push_back({std::string(token), set->members(thread_match_data(0))});
    return set;
}

std::vector<built::MadeClass> built::made_class_tables() {
    std::vector<MadeClass> made = made_classes();
    std::sort(made.begin(), made.end(), [](const MadeClass& a, const MadeClass& b) { return a.token < b.token; });
    made.erase(std::unique(made.begin(), made.end(), [](const MadeClass& a, const MadeClass& b) { return a.token == b.token; }),
               made.end());
    return made;
}

namespace {
// The ways of matching a source may take besides PCRE2 alone, in the order they are tried.
enum class Path : std::uint8_t { None, Run, Keyword, Literals, Shapes, Lead, First, Words, Phrases, Unknown = 255 };

// The way the build found for a built-in source; Unknown for any other.
Path built_path(std::string_view source) {
    const auto rows = built::pattern_paths();
    const auto row = std::lower_bound(rows.begin(), rows.end(), source,
                                      [](const built::PatternPath& r, std::string_view s) { return r.source < s; });
    return row == rows.end() || row->source != source ? Path::Unknown : static_cast<Path>(row->path);
}
}  // namespace

// The needles and the fast path `source` has, if any.
void Pattern::Code::recognise(std::string_view source, Jit jit) {
    const Path known = starts ? Path::None : built_path(source);
    const auto tries = [&](Path p) { return known == Path::Unknown || known == p; };
    if (!starts && tries(Path::Run)) run = ClassRun::recognise(source);
    if (run) return;
    needles = prefilter::needles_of(source);
    if (starts) {
        pair = WordPair::recognise(source);
        return;
    }
    if (tries(Path::Keyword) && (keyword = Keyword::recognise(source))) return;
    if (tries(Path::Literals) && (literals = Literals::recognise(source))) return;
    if (tries(Path::Shapes) && (shapes = WordShapes::recognise(source))) return;
    if (tries(Path::Lead) && (lead = LeadRun::recognise(source, jit))) return;
    if (tries(Path::First) && (first = FirstClass::recognise(source))) return;
    if (tries(Path::Phrases) && (phrases = Phrases::recognise(source))) return;
    if (tries(Path::Words)) words = FirstWords::recognise(source);
}

std::uint8_t built::path_of(std::string_view source) {
    Pattern::Code code;
    code.recognise(source, Pattern::Jit::On);
    const Path path = code.run        ? Path::Run
                      : code.keyword  ? Path::Keyword
                      : code.literals ? Path::Literals
                      : code.shapes   ? Path::Shapes
                      : code.lead     ? Path::Lead
                      : code.first    ? Path::First
                      : code.phrases  ? Path::Phrases
                      : code.words    ? Path::Words
                                      : Path::None;
    return static_cast<std::uint8_t>(path);
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view source, Jit jit, StartFinder starts) {
    auto holder = std::make_unique<Code>();
    holder->starts = starts;
    holder->recognise(source, jit);
    auto code = compile_code(source, {holder->limited(), false});
    if (!code) return std::unexpected(code.error());
    holder->code = *code;
    holder->source = source;
    holder->groups = capture_count(*code);
    holder->jit = jit == Jit::On;
    if (g_made_codes && !holder->jit) holder->make_valid();
    return Pattern(std::string(source), std::move(holder));
}

Pattern Pattern::deferred(std::string source, StartFinder starts, Jit jit) {
    auto holder = std::make_unique<Code>();
    holder->source = source;
    holder->jit = jit == Jit::On;
    holder->starts = starts;
    holder->recognise(holder->source, jit);
    return Pattern(std::move(source), std::move(holder));
}

namespace {
// Whether a class token (`\s`, `,`, `[\s.,]`) holds no word character by
// what it is made of: white space and ASCII signs.
bool holds_no_word_char(std::string_view token) {
    const auto sign = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && !ascii_word(c);
    };
    if (token == "\\s" || token == "\\h" || token == "\\v") return true;
    if (token.size() == 1) return sign(token[0]);
    if (token.size() < 3 || token.front() != '[' || token.back() != ']' || token[1] == '^') return false;
    const std::string_view body = token.substr(1, token.size() - 2);
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (body[k] == '\\') {
            if (k + 1 >= body.size()) return false;
            const char e = body[++k];
            if (!(e == 's' || e == 'h' || e == 'v' || e == 't' || e == 'n' || e == 'r' || sign(e))) return false;
            continue;
        }
        // A "-" between two members makes a range.
        if (body[k] == '-' && k > 0 && k + 1 < body.size()) return false;
        if (!sign(body[k]) || body[k] == '[') return false;
    }
    return true;
}
}  // namespace

std::unique_ptr<LeadRun> LeadRun::recognise(std::string_view source, Pattern::Jit jit) {
    const std::string_view flags = source.starts_with("(?i)") ? source.substr(0, 4) : std::string_view();
    std::size_t i = flags.size();
    auto lead = std::make_unique<LeadRun>();
    for (;;) {
        if (i >= source.size()) return nullptr;
        std::size_t len = class_token(source, i);
        if (len == 0 && std::string_view("\\^$.|?*+()[]{}").find(source[i]) == std::string_view::npos &&
            static_cast<unsigned char>(source[i]) >= 0x20 && static_cast<unsigned char>(source[i]) < 0x7F)
            len = 1;
        const char q = i + len < source.size() ? source[i + len] : '\0';
        // A lazy or possessive run is left to PCRE2.
        const char after = i + len + 1 < source.size() ? source[i + len + 1] : '\0';
        if (len == 0 || (q != '*' && q != '?') || after == '?' || after == '+') break;
        Lead l;
        l.set = ClassRun::compile_class(std::string(flags) + std::string(source.substr(i, len)));
        if (!l.set) return nullptr;
        l.many = q == '*';
        l.no_word = holds_no_word_char(source.substr(i, len));
        lead->leads.push_back(std::move(l));
        i += len + 1;
    }
    if (lead->leads.empty() || lead->leads.size() > 31) return nullptr;
    const std::string_view rest = source.substr(i);
    if (rest.empty() || std::string_view("*+?{").find(rest.front()) != std::string_view::npos ||
        rest.find("\\Q") != std::string_view::npos)
        return nullptr;
    // The rest must be one sequence: an alternative at its top level would
    // not follow the run.
    if (has_top_alternative(rest)) return nullptr;
    auto made = Pattern::compile(std::string(flags) + std::string(rest), jit);
    if (!made) return nullptr;
    lead->rest = std::make_unique<Pattern>(std::move(*made));
    const Pattern::Code& rest_code = *lead->rest->code_;
    // A rest opening with a word after a boundary, behind runs of classes
    // that hold no word character: the runs end where it starts.
    const std::string_view opening = rest.starts_with("\\b") ? rest.substr(2) : std::string_view();
    if (!opening.empty() && begins_with_word(opening, 0) &&
        std::all_of(lead->leads.begin(), lead->leads.end(), [](const Lead& l) { return l.no_word; })) {
        lead->run_then_rest = true;
        return lead;
    }
    const bool char_run = rest_code.run && !rest_code.run->first_char.empty();
    if ((rest_code.keyword || rest_code.literals || char_run) && lead->leads.size() == 1 && lead->leads[0].many) {
        // A character the run takes may open no match of the rest.
        pcre2_match_data* md = thread_match_data(0);
        const Lead& run = lead->leads[0];
        bool apart = true;
        if (const Keyword* word = rest_code.keyword.get())
            for (const char32_t c : detail::caseless_forms(word->letters.front()))
                if (run.set->member_at(utf8(c), 0, md) != 0) apart = false;
        if (const Literals* set = rest_code.literals.get())
            for (const std::string& w : set->words)
                if (run.set->member_at(w, 0, md) != 0) apart = false;
        if (char_run && run.set->member_at(rest_code.run->first_char, 0, md) != 0) apart = false;
        lead->run_then_rest = apart;
    }
    return lead;
}

std::size_t LeadRun::back_from(std::string_view text, std::size_t at, std::size_t from, pcre2_match_data* md) const {
    // The leads read backwards from `at`: bit k of `live` is set while lead k
    // may take the next character (every lead may match nothing, so any
    // live lead ends a match of them all).
    const std::size_t n = leads.size();
    std::uint32_t live = n >= 32 ? ~0u : (1u << n) - 1;
    std::size_t start = at;
    while (start > from && live != 0) {
        std::size_t c = start - 1;
        while (c > from && start - c < 4 && (static_cast<unsigned char>(text[c]) & 0xC0) == 0x80) --c;
        std::uint32_t next = 0;
        bool taken = false;
        // Lead k takes the character: a run may take more, and the leads
        // before it may take the ones before.
        for (std::size_t k = 0; k < n; ++k) {
            if (!(live >> k & 1) || leads[k].set->member_at(text, c, md) != start - c) continue;
            taken = true;
            if (leads[k].many) next |= 1u << k;
            next |= (1u << k) - 1;
        }
        if (!taken) break;
        live = next;
        start = c;
    }
    return start;
}

std::unique_ptr<Keyword> Keyword::recognise(std::string_view source) {
    if (!source.starts_with("(?i)\\b")) return nullptr;
    auto word = std::make_unique<Keyword>();
    std::size_t i = 6;
    while (i < source.size() && source[i] != '\\') {
        const auto [cp, len] = source_char(source, i);
        const bool letter = (cp >= 'a' && cp <= 'z') || cp == U'æ' || cp == U'ø' || cp == U'å';
        // Single spaces between letters.
        if (!letter && !(cp == ' ' && !word->letters.empty() && word->letters.back() != ' ')) return nullptr;
        word->letters += cp;
        i += len;
    }
    if (word->letters.empty() || word->letters.back() == ' ' || !source.substr(i).starts_with("\\b")) return nullptr;
    std::string_view tail = source.substr(i + 2);
    if (tail.size() >= 4 && tail[0] == '[' && tail.substr(tail.find(']') == std::string_view::npos ? 0 : tail.find(']')).starts_with("]?")) {
        const std::size_t close = tail.find(']');
        for (const char c : tail.substr(1, close - 1))
            if (!(c == ',' || c == ':' || c == '.' || c == ';' || c == '!' || c == '?')) return nullptr;
        word->signs = std::string(tail.substr(1, close - 1));
        tail = tail.substr(close + 2);
        if (tail != "\\s*") return nullptr;
    }
    if (tail == "\\s*") word->spaces = true;
    else if (!tail.empty()) return nullptr;
    mark_caseless_leads(word->letters.front(), word->opens);
    return word;
}

namespace {
// Whether a word character of the rules' \w starts at `pos` (an invalid byte is none).
bool word_at(std::string_view text, std::size_t pos) {
    return pos < text.size() && is_word_char(decode_at(text, pos).cp);
}

// Whether one ends right before `pos`.
bool word_before(std::string_view text, std::size_t pos) {
    if (pos == 0) return false;
    std::size_t lead = pos - 1;
    while (lead > 0 && pos - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const Decoded d = decode_at(text, lead);
    return d.len == pos - lead && is_word_char(d.cp);
}
}  // namespace

std::unique_ptr<Literals> Literals::recognise(std::string_view source) {
    if (!source.starts_with("\\b(")) return nullptr;
    auto set = std::make_unique<Literals>();
    std::string_view body = source.substr(3);
    for (const auto& [ending, tail] : {std::pair{std::string_view(")\\b"), Tail::Boundary},
                                       std::pair{std::string_view(")\\b(\\.)?"), Tail::OptionalDot},
                                       std::pair{std::string_view(")\\.\\s*"), Tail::DotThenSpaces}})
        if (body.ends_with(ending)) {
            body.remove_suffix(ending.size());
            set->tail = tail;
            break;
        }
    if (!source.ends_with(")\\b") && set->tail == Tail::Boundary) return nullptr;
    if (body.starts_with("?:")) body.remove_prefix(2);
    else set->group = true;
    for (const std::string_view word : top_alternatives(body)) {
        // Words of letters, spaces and hyphens that open and end in a letter.
        if (word.empty() || word.find_first_of("\\()[]{}*+?.^$|") != std::string_view::npos) return nullptr;
        for (std::size_t i = 0; i < word.size();) {
            const auto [cp, len] = source_char(word, i);
            if (!(is_alphabetic(cp) || ((cp == ' ' || cp == '-') && i > 0 && i + len < word.size()))) return nullptr;
            i += len;
        }
        if (!is_alphabetic(decode_at(word, prev_char_start(word, word.size())).cp)) return nullptr;
        if (set->words.size() == UINT16_MAX) return nullptr;
        set->by_first[static_cast<unsigned char>(word[0])].push_back(static_cast<std::uint16_t>(set->words.size()));
        if (word.size() < 2) set->short_word = true;
        else if (const std::pair pair{static_cast<unsigned char>(word[0]), static_cast<unsigned char>(word[1])};
                 std::find(set->first_pairs.begin(), set->first_pairs.end(), pair) == set->first_pairs.end())
            set->first_pairs.push_back(pair);
        set->opens[static_cast<unsigned char>(word[0])] = true;
        set->words.emplace_back(word);
    }
    return set;
}

std::optional<Captures> Literals::find(std::string_view text, std::size_t from, pcre2_match_data* md) const {
    static const std::unique_ptr<ClassSet> space = ClassRun::compile_class("\\s");
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    for (std::size_t pos = from; pos < text.size(); ++pos) {
        // With few pairs of first bytes, eight places are passed over at a
        // time when none holds one (a place marked that holds none is
        // checked below as any other).
        if (!short_word && first_pairs.size() <= 3 && pos + 9 <= text.size()) {
            std::uint64_t w, next, hits = 0;
            std::memcpy(&w, text.data() + pos, 8);
            std::memcpy(&next, text.data() + pos + 1, 8);
            const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & (0x80 * kOnes); };
            for (const auto& [a, b] : first_pairs) hits |= zero_bytes(w ^ (a * kOnes)) & zero_bytes(next ^ (b * kOnes));
            if (hits == 0) {
                pos += 7;
                continue;
            }
            pos += static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        }
        if (!opens[static_cast<unsigned char>(text[pos])]) continue;
        for (const std::uint16_t k : by_first[static_cast<unsigned char>(text[pos])]) {
            const std::string& w = words[k];
            const std::size_t end = pos + w.size();
            if (end > text.size() || (w.size() > 1 && text[pos + 1] != w[1]) ||
                std::memcmp(text.data() + pos, w.data(), w.size()) != 0)
                continue;
            // A "." right after the word is no word character: the boundary holds.
            if (tail == Tail::DotThenSpaces ? end >= text.size() || text[end] != '.' : word_at(text, end)) continue;
            if (word_before(text, pos)) break;
            std::size_t spans[6], n = 0;
            const std::size_t dot = tail != Tail::Boundary && end < text.size() && text[end] == '.' ? end + 1 : end;
            std::size_t stop = dot;
            if (tail == Tail::DotThenSpaces)
                while (stop < text.size()) {
                    const std::size_t m = space->member_at(text, stop, md);
                    if (m == 0) break;
                    stop += m;
                }
            spans[n++] = pos, spans[n++] = stop;
            if (group) spans[n++] = pos, spans[n++] = end;
            if (tail == Tail::OptionalDot) {
                spans[n++] = dot > end ? end : PCRE2_UNSET;
                spans[n++] = dot > end ? dot : PCRE2_UNSET;
            }
            return Captures(text, spans, n);
        }
    }
    return std::nullopt;
}

std::unique_ptr<WordShapes> WordShapes::recognise(std::string_view source) {
    auto set = std::make_unique<WordShapes>();
    std::string_view body;
    if (source.starts_with("^(?:") && source.ends_with(")$") && group_end(source, 1) == source.size() - 2) {
        set->whole_text = true;
        body = source.substr(4, source.size() - 6);
    } else if (const std::size_t first = source.starts_with("\\b(") ? group_end(source, 2) : std::string_view::npos;
               first != std::string_view::npos &&
               source.substr(first + 1) == "(?:-" + std::string(source.substr(3, first - 3)) + ")+\\b") {
        set->chain = true;
        body = source.substr(3, first - 3);
    } else {
        if (!source.starts_with("\\b(?:")) return nullptr;
        const std::size_t close = group_end(source, 2);
        if (close == std::string_view::npos || source.substr(close, 3) != ")\\b") return nullptr;
        const std::string_view tail = source.substr(close + 3);
        if (tail == "([,.]?)") {
            set->signs = ",.";
            set->sign_group = true;
        } else if (!tail.empty()) {
            return nullptr;
        }
        body = source.substr(5, close - 5);
    }
    // Alternatives that are groups of alternatives stand for theirs.
    std::vector<std::string_view> alternatives, open = top_alternatives(body);
    while (!open.empty()) {
        const std::string_view alt = open.front();
        open.erase(open.begin());
        if (alt.starts_with("(?:") && group_end(alt, 0) == alt.size() - 1) {
            const auto inner = top_alternatives(alt.substr(3, alt.size() - 4));
            open.insert(open.begin(), inner.begin(), inner.end());
        } else {
            alternatives.push_back(alt);
        }
    }
    const auto letter = [](char32_t c) { return is_alphabetic(c) && c != 0xFFFD; };
    for (const std::string_view alt : alternatives) {
        std::vector<Item> shape;
        for (std::size_t i = 0; i < alt.size();) {
            Item item;
            if (alt[i] == '[') {
                const std::size_t end = alt.find(']', i);
                if (end == std::string_view::npos) return nullptr;
                for (std::size_t k = i + 1; k < end;) {
                    const auto [cp, len] = source_char(alt, k);
                    if (!letter(cp)) return nullptr;
                    item.letters += cp;
                    k += len;
                }
                i = end + 1;
            } else {
                const auto [cp, len] = source_char(alt, i);
                if (!letter(cp)) return nullptr;
                item.letters += cp;
                i += len;
            }
            if (item.letters.empty()) return nullptr;
            if (i < alt.size() && (alt[i] == '+' || alt[i] == '*')) {
                item.least = alt[i] == '+' ? 1 : 0;
                item.most = std::string_view::npos;
                ++i;
            } else if (i < alt.size() && alt[i] == '{') {
                const std::size_t end = alt.find('}', i);
                if (end == std::string_view::npos) return nullptr;
                const std::string_view range = alt.substr(i + 1, end - i - 1);
                const std::size_t comma = range.find(',');
                const auto number = [](std::string_view d, std::size_t& out) {
                    if (d.empty() || d.size() > 4 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
                        return false;
                    out = std::stoul(std::string(d));
                    return true;
                };
                if (!number(range.substr(0, comma), item.least)) return nullptr;
                if (comma == std::string_view::npos) item.most = item.least;
                else if (comma + 1 == range.size()) item.most = std::string_view::npos;
                else if (!number(range.substr(comma + 1), item.most) || item.most < item.least) return nullptr;
                i = end + 1;
            }
            // A lazy or possessive repeat is left to PCRE2.
            if (i < alt.size() && (alt[i] == '?' || alt[i] == '+')) return nullptr;
            shape.push_back(std::move(item));
        }
        if (shape.empty() || std::all_of(shape.begin(), shape.end(), [](const Item& it) { return it.least == 0; }))
            return nullptr;
        // An unbounded repeat next to one sharing a letter would make the shape test quadratic.
        for (std::size_t k = 0; k + 1 < shape.size(); ++k)
            if (shape[k].most == std::string_view::npos &&
                std::any_of(shape[k + 1].letters.begin(), shape[k + 1].letters.end(),
                            [&](char32_t c) { return shape[k].letters.find(c) != std::u32string::npos; }))
                return nullptr;
        for (const Item& it : shape)
            for (const char32_t c : it.letters) {
                if (c < 0x80) set->ascii_letters[c] = true;
                else if (set->other_letters.find(c) == std::u32string::npos) set->other_letters += c;
            }
        // The first byte of every letter that may open the shape.
        for (const Item& it : shape) {
            for (const char32_t c : it.letters) set->opens[static_cast<unsigned char>(utf8(c)[0])] = true;
            if (it.least > 0) break;
        }
        set->shapes.push_back(std::move(shape));
    }
    return set->shapes.empty() ? nullptr : std::move(set);
}

bool WordShapes::has_shape(std::u32string_view word) const {
    // The places in the word each item may end at, item after item.
    thread_local std::vector<char> at, next;
    at.resize(word.size() + 1);
    next.resize(word.size() + 1);
    for (const auto& shape : shapes) {
        // The first item takes the first letter, or the shape is no match.
        if (shape[0].least > 0 && shape[0].letters.find(word[0]) == std::u32string::npos) continue;
        std::fill(at.begin(), at.end(), false);
        at[0] = true;
        for (const Item& it : shape) {
            std::fill(next.begin(), next.end(), false);
            for (std::size_t p = 0; p <= word.size(); ++p) {
                if (!at[p]) continue;
                for (std::size_t n = 0, q = p;; ++n, ++q) {
                    if (n >= it.least) next[q] = true;
                    if (n == it.most || q >= word.size() || it.letters.find(word[q]) == std::u32string::npos) break;
                }
            }
            std::swap(at, next);
        }
        if (at[word.size()]) return true;
    }
    return false;
}

std::optional<Captures> WordShapes::find(std::string_view text, std::size_t from) const {
    std::u32string word;
    if (whole_text) {
        // Only the start matches "^"; every character must be a letter of a shape.
        if (from != 0 || text.empty() || !opens[static_cast<unsigned char>(text[0])]) return std::nullopt;
        for (std::size_t pos = 0; pos < text.size();) {
            const Decoded d = decode_at(text, pos);
            if (d.cp < 0x80 ? !ascii_letters[d.cp] : other_letters.find(d.cp) == std::u32string::npos) return std::nullopt;
            word += d.cp;
            pos += d.len;
        }
        if (!has_shape(word)) return std::nullopt;
        const std::size_t spans[2] = {0, text.size()};
        return Captures(text, spans, 2);
    }
    for (std::size_t pos = from; pos < text.size(); ++pos) {
        if (!opens[static_cast<unsigned char>(text[pos])] || word_before(text, pos)) continue;
        bool shaped = false;
        const std::size_t end = run_at(text, pos, word, shaped);
        if (!shaped) {
            // No match starts inside the run: a word character comes before.
            if (end > pos) pos = end - 1;
            continue;
        }
        if (chain) {
            // Words of a shape joined by single hyphens, as many as there are.
            std::size_t last = end;
            while (last + 1 < text.size() && text[last] == '-') {
                bool next = false;
                const std::size_t after = run_at(text, last + 1, word, next);
                if (!next) break;
                last = after;
            }
            if (last == end) {
                pos = end - 1;
                continue;
            }
            const std::size_t spans[4] = {pos, last, pos, end};
            return Captures(text, spans, 4);
        }
        const std::size_t stop = !signs.empty() && end < text.size() && signs.find(text[end]) != std::string::npos ? end + 1 : end;
        const std::size_t spans[4] = {pos, stop, end, stop};
        return Captures(text, spans, sign_group ? 4 : 2);
    }
    return std::nullopt;
}

std::size_t WordShapes::run_at(std::string_view text, std::size_t pos, std::u32string& word, bool& shaped) const {
    word.clear();
    bool letters_only = true;
    std::size_t end = pos;
    while (end < text.size()) {
        const auto b = static_cast<unsigned char>(text[end]);
        if (b < 0x80) {
            if (!ascii_word(static_cast<char>(b))) break;
            letters_only = letters_only && ascii_letters[b];
            if (letters_only) word += b;
            ++end;
            continue;
        }
        const Decoded d = decode_at(text, end);
        if (!is_word_char(d.cp)) break;
        letters_only = letters_only && other_letters.find(d.cp) != std::u32string::npos;
        if (letters_only) word += d.cp;
        end += d.len;
    }
    shaped = letters_only && !word.empty() && has_shape(word);
    return end;
}

std::optional<std::pair<std::size_t, std::size_t>> Keyword::find(std::string_view text, std::size_t from,
                                                                 pcre2_match_data* md) const {
    static const std::unique_ptr<ClassSet> space = ClassRun::compile_class("\\s");
    for (std::size_t pos = from; pos < text.size(); ++pos) {
        if (!opens[static_cast<unsigned char>(text[pos])] || word_before(text, pos)) continue;
        std::size_t end = pos;
        bool same = true;
        for (std::size_t k = 0; k < letters.size() && same; ++k) {
            if (end >= text.size()) {
                same = false;
                break;
            }
            const Decoded d = decode_at(text, end);
            // U+FFFD is no letter of a keyword: an invalid sequence matches none.
            same = detail::caseless_letter(d.cp) == letters[k];
            end += d.len;
        }
        if (!same || word_at(text, end)) continue;
        if (!signs.empty() && end < text.size() && signs.find(text[end]) != std::string::npos) ++end;
        if (spaces)
            while (end < text.size()) {
                const std::size_t n = space->member_at(text, end, md);
                if (n == 0) break;
                end += n;
            }
        return std::pair{pos, end};
    }
    return std::nullopt;
}

std::unique_ptr<FirstClass> FirstClass::recognise(std::string_view source) {
    const std::string_view flags = source.starts_with("(?i)") ? source.substr(0, 4) : std::string_view();
    std::size_t i = flags.size();
    auto fc = std::make_unique<FirstClass>();
    if (source.substr(i).starts_with("\\b")) {
        fc->boundary = true;
        i += 2;
    }
    if (has_top_alternative(source.substr(i))) return nullptr;
    // Into opening groups of one alternative that must match.
    while (i < source.size() && source[i] == '(') {
        std::size_t body = i + 1;
        if (source.substr(body).starts_with("?:")) body += 2;
        else if (body < source.size() && source[body] == '?') return nullptr;
        const std::size_t end = group_end(source, i);
        if (end == std::string_view::npos || is_quantifier(source, end + 1) ||
            has_top_alternative(source.substr(body, end - body)))
            return nullptr;
        i = body;
    }
    const std::size_t len = class_token(source, i);
    if (len == 0 || is_quantifier(source, i + len)) return nullptr;
    // After a boundary the class must hold word characters only, so that
    // the boundary is no word character before.
    if (fc->boundary && !begins_with_word(source, i)) return nullptr;
    fc->first = ClassRun::compile_class(std::string(flags) + std::string(source.substr(i, len)));
    if (!fc->first) return nullptr;
    // A class holding the common letters or a space starts nearly every
    // word: a match call at each costs more than PCRE2's own pass.
    constexpr std::string_view kCommon = "eantsrilo ";
    pcre2_match_data* md = thread_match_data(0);
    for (std::size_t k = 0; k < kCommon.size(); ++k)
        if (fc->first->member_at(kCommon, k, md) != 0) return nullptr;
    return fc;
}

namespace {
// Length of the plain word (ASCII letters and non-ASCII bytes) at the start of `s`.
std::size_t plain_word(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') ||
                            static_cast<unsigned char>(s[n]) >= 0x80))
        ++n;
    return n;
}

// The body of the group opening `s` (plain "(" or "(?:") and its end, or npos.
std::pair<std::string_view, std::size_t> leading_group(std::string_view s) {
    if (s.empty() || s[0] != '(') return {{}, std::string_view::npos};
    std::size_t body = 1;
    if (s.substr(1).starts_with("?:")) body = 3;
    else if (s.size() > 1 && s[1] == '?') return {{}, std::string_view::npos};
    const std::size_t end = group_end(s, 0);
    if (end == std::string_view::npos) return {{}, std::string_view::npos};
    return {s.substr(body, end - body), end};
}

bool quantified(std::string_view s, std::size_t i) { return is_quantifier(s, i) || (i < s.size() && (s[i] == '+' || s[i] == '{')); }

// Adds to `out` the first bytes (letters lower-cased) of what `s` matches
// when each is a plain ASCII letter, digit, space or comma, also inside an
// opening group of alternatives; false when some first character is not.
bool plain_leads(std::string_view s, std::string& out) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',';
    };
    if (s.empty()) return false;
    if (s[0] == '(') {
        const auto [inner, close] = leading_group(s);
        if (close == std::string_view::npos || quantified(s, close + 1)) return false;
        for (const std::string_view a : top_alternatives(inner)) {
            if (a.empty() || !plain(a[0]) || quantified(a, 1)) return false;
            out += detail::ascii_lower(a[0]);
        }
        return true;
    }
    if (!plain(s[0]) || quantified(s, 1)) return false;
    out += detail::ascii_lower(s[0]);
    return true;
}
}  // namespace

std::unique_ptr<FirstWords> FirstWords::recognise(std::string_view source) {
    std::size_t i = source.starts_with("(?i)") ? 4 : 0;
    if (!source.substr(i).starts_with("\\b")) return nullptr;
    i += 2;
    // One group of alternatives after the boundary; with fewer PCRE2's own
    // pass costs less than a match call at each likely start.
    const auto [body, end] = leading_group(source.substr(i));
    if (end == std::string_view::npos || i + end + 1 != source.size()) return nullptr;
    const auto alternatives = top_alternatives(body);
    if (alternatives.size() < kFewestAlternatives) return nullptr;
    auto fw = std::make_unique<FirstWords>();
    for (const std::string_view alt : alternatives) {
        // The first word or group of words.
        std::vector<std::string_view> firsts;
        std::size_t next = 0;
        if (const auto [inner, close] = leading_group(alt); close != std::string_view::npos) {
            for (const std::string_view w : top_alternatives(inner)) {
                if (w.empty() || plain_word(w) != w.size()) return nullptr;
                firsts.push_back(w);
            }
            next = close + 1;
        } else {
            next = plain_word(alt);
            if (next == 0) return nullptr;
            firsts.push_back(alt.substr(0, next));
        }
        if (quantified(alt, next)) return nullptr;
        // What follows it: a space or comma, or a group of alternatives each opening with one.
        // And what may follow that, when it is plain.
        std::string follow, then;
        bool any_then = false;
        const std::string_view after = alt.substr(next);
        if (!after.empty() && (after[0] == ' ' || after[0] == ',')) {
            follow = after.substr(0, 1);
            any_then = !plain_leads(after.substr(1), then);
        } else {
            const auto [inner, close] = leading_group(after);
            if (close == std::string_view::npos || quantified(after, close + 1)) return nullptr;
            for (const std::string_view a : top_alternatives(inner)) {
                if (a.empty() || (a[0] != ' ' && a[0] != ',')) return nullptr;
                if (follow.find(a[0]) == std::string::npos) follow += a[0];
                if (!plain_leads(a.size() > 1 ? a.substr(1) : after.substr(close + 1), then)) any_then = true;
            }
        }
        for (const std::string_view w : firsts) {
            if (static_cast<unsigned char>(w[0]) >= 0x80) fw->non_ascii_start = true;
            const bool ascii_first = detail::is_ascii_letter(static_cast<unsigned char>(w[0]));
            for (std::size_t n = 1; ascii_first && n < w.size() && n < 32; ++n) {
                const char c = detail::ascii_lower(w[n]);
                if (static_cast<unsigned char>(c) >= 0x80 || c == 'i' || c == 'k' || c == 's')
                    fw->wide_at[static_cast<std::size_t>((w[0] | 0x20) - 'a')] |= 1u << n;
                if (static_cast<unsigned char>(c) >= 0x80) break;
            }
            // A word with a non-ASCII character is met as a run that goes on in one.
            if (std::any_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) continue;
            const std::string lower = detail::ascii_lower(w);
            const auto known = std::find_if(fw->words.begin(), fw->words.end(), [&](const Word& x) { return x.text == lower; });
            if (known == fw->words.end()) {
                fw->words.push_back({std::move(lower), follow, then, any_then});
            } else {
                for (const char c : follow)
                    if (known->follow.find(c) == std::string::npos) known->follow += c;
                known->next += then;
                known->any_next = known->any_next || any_then;
            }
        }
    }
    for (const Word& w : fw->words) {
        if (w.text.size() >= 32) return nullptr;
        fw->lengths[static_cast<std::size_t>(w.text[0] - 'a')] |= 1u << w.text.size();
    }
    return fw;
}

std::size_t FirstWords::next_start(std::string_view text, std::size_t from) const {
    const auto letter = [](unsigned char c) { return detail::is_ascii_letter(c); };
    const auto other = [&](std::size_t pos) {
        // Latin-1 letters (U+00C0..U+00FF) are no caseless form of an ASCII letter.
        const auto b = static_cast<unsigned char>(text[pos]);
        return b >= 0xC0 && (b != 0xC3 || non_ascii_start);
    };
    return detail::scan_letter_runs(text, from, other, [&](std::size_t pos, std::size_t end) {
        // A run after another letter is no start: the boundary fails there.
        if (pos != 0 && letter(static_cast<unsigned char>(text[pos - 1]))) return false;
        const std::size_t n = end - pos;
        const auto b = static_cast<unsigned char>(text[pos]);
        if (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80)
            return n < 32 && (wide_at[(b | 0x20) - 'a'] >> n & 1u);
        if (end >= text.size() || n >= 32 || !(lengths[(b | 0x20) - 'a'] >> n & 1u)) return false;
        for (const Word& w : words) {
            if (w.text.size() != n || w.follow.find(text[end]) == std::string::npos) continue;
            bool same = true;
            for (std::size_t k = 0; k < n && same; ++k)
                same = (static_cast<unsigned char>(text[pos + k]) | 0x20) == static_cast<unsigned char>(w.text[k]);
            if (!same) continue;
            if (w.any_next) return true;
            if (end + 1 >= text.size()) continue;
            const auto c = static_cast<unsigned char>(text[end + 1]);
            if (c >= 0x80 || w.next.find(static_cast<char>(detail::ascii_lower(c))) != std::string::npos) return true;
        }
        return false;
    });
}

std::unique_ptr<Phrases> Phrases::recognise(std::string_view source) {
    constexpr std::string_view kOpen = "(?i)\\b(?:";
    if (!source.starts_with(kOpen) || !source.ends_with(")") || group_end(source, kOpen.size() - 3) != source.size() - 1)
        return nullptr;
    const auto plain = [](char32_t c) { return (c >= 'a' && c <= 'z') || c == U'æ' || c == U'ø' || c == U'å'; };
    // A piece of letters, spaces and commas.
    const auto piece = [&](std::string_view text, std::u32string& out) {
        for (std::size_t i = 0; i < text.size();) {
            const auto [cp, len] = source_char(text, i);
            if (!plain(cp) && cp != ' ' && cp != ',') return false;
            out += cp;
            i += len;
        }
        return true;
    };
    auto set = std::make_unique<Phrases>();
    for (const std::string_view alt : top_alternatives(source.substr(kOpen.size(), source.size() - kOpen.size() - 1))) {
        Alternative a;
        std::string_view rest = alt;
        if (rest.ends_with("\\b")) {
            a.tail = Tail::Boundary;
            rest.remove_suffix(2);
        } else if (rest.ends_with("\\w+")) {
            a.tail = Tail::WordRun;
            rest.remove_suffix(3);
        }
        while (!rest.empty()) {
            Item item;
            if (rest.starts_with("(?:")) {
                const std::size_t close = group_end(rest, 0);
                if (close == std::string_view::npos) return nullptr;
                for (const std::string_view p : top_alternatives(rest.substr(3, close - 3))) {
                    std::u32string text;
                    if (p.empty() || !piece(p, text)) return nullptr;
                    item.pieces.push_back(std::move(text));
                }
                rest.remove_prefix(close + 1);
            } else {
                const auto [cp, len] = source_char(rest, 0);
                if (!plain(cp) && cp != ' ' && cp != ',') return nullptr;
                item.pieces.push_back(std::u32string(1, cp));
                rest.remove_prefix(len);
                // A greedy optional letter: with it first, then without.
                if (rest.starts_with("?") && !rest.starts_with("??") && !rest.starts_with("?+") && plain(cp)) {
                    item.pieces.emplace_back();
                    rest.remove_prefix(1);
                }
            }
            if (!rest.empty() && std::string_view("?*+{").find(rest.front()) != std::string_view::npos) return nullptr;
            a.items.push_back(std::move(item));
        }
        // Items of one piece in a row read as one piece.
        std::vector<Item> merged;
        for (Item& item : a.items) {
            if (item.pieces.size() == 1 && !merged.empty() && merged.back().pieces.size() == 1)
                merged.back().pieces.front() += item.pieces.front();
            else
                merged.push_back(std::move(item));
        }
        a.items = std::move(merged);
        // Every way through must open with a letter (the boundary before it
        // is then no word character before) and take one at least.
        if (a.items.empty()) return nullptr;
        for (const std::u32string& p : a.items.front().pieces)
            if (p.empty() || !plain(p.front())) return nullptr;
        if (set->alternatives.size() == UINT16_MAX || a.items.front().pieces.size() > UINT16_MAX) return nullptr;
        const auto index = static_cast<std::uint16_t>(set->alternatives.size());
        const auto& firsts = a.items.front().pieces;
        for (std::size_t k = 0; k < firsts.size(); ++k) {
            auto row = std::find_if(set->rows.begin(), set->rows.end(), [&](const Row& r) { return r.letter == firsts[k].front(); });
            if (row == set->rows.end()) row = set->rows.insert(set->rows.end(), Row{firsts[k].front(), {}});
            const char32_t second = firsts[k].size() > 1 ? firsts[k][1] : 0;
            Opening o{index, static_cast<std::uint16_t>(k), {}};
            for (std::size_t c = 0; c < firsts[k].size() && c < kFolded && firsts[k][c] < 0x80; ++c) o.ascii += static_cast<char>(firsts[k][c]);
            o.whole = o.ascii.size() == firsts[k].size();
            row->longest = std::max(row->longest, o.ascii.size());
            row->openings.push_back(std::move(o));
            if (second == 0) row->single = true;
            if (second != 0 && second < 0x80) row->seconds[second] = true;
            // A non-ASCII text character reads a non-ASCII letter, or k or s (the Kelvin sign, the long s).
            if (second >= 0x80 || second == 'k' || second == 's') row->wide_second = true;
        }
        set->alternatives.push_back(std::move(a));
    }
    if (set->alternatives.size() < 2 || set->rows.size() > INT8_MAX) return nullptr;
    set->ascii_row.fill(-1);
    for (std::size_t r = 0; r < set->rows.size(); ++r) {
        const char32_t letter = set->rows[r].letter;
        if (letter < 0x80) set->ascii_row[letter] = set->ascii_row[letter - 32] = static_cast<std::int8_t>(r);
        mark_caseless_leads(letter, set->opens);
    }
    return set;
}

std::size_t Phrases::match(const Alternative& a, std::size_t k, std::string_view text, std::size_t pos) {
    if (k == a.items.size()) {
        switch (a.tail) {
            case Tail::None: return pos;
            case Tail::Boundary:
                // The character before is the last one matched: a letter, or a space or comma.
                return word_before(text, pos) != word_at(text, pos) ? pos : std::string_view::npos;
            case Tail::WordRun: {
                std::size_t end = pos;
                while (end < text.size()) {
                    const Decoded d = decode_at(text, end);
                    if (!is_word_char(d.cp)) break;
                    end += d.len;
                }
                return end > pos ? end : std::string_view::npos;
            }
        }
    }
    for (const std::u32string& piece : a.items[k].pieces)
        if (const std::size_t at = detail::read_caseless(piece, text, pos); at != std::string_view::npos)
            if (const std::size_t end = match(a, k + 1, text, at); end != std::string_view::npos) return end;
    return std::string_view::npos;
}

std::optional<Captures> Phrases::find(std::string_view text, std::size_t from) const {
    // No match starts inside a character.
    std::size_t pos = from;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    // Whether the character before `pos` is a word character, carried along.
    bool after_word = pos < text.size() && word_before(text, pos);
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            const bool word = ascii_word(static_cast<char>(b));
            const int r = after_word ? -1 : ascii_row[b];
            after_word = word;
            if (r >= 0 && opens_at(rows[static_cast<std::size_t>(r)], text, pos, 1))
                if (auto m = match_row(rows[static_cast<std::size_t>(r)], text, pos)) return m;
            ++pos;
            continue;
        }
        const Decoded d = decode_at(text, pos);
        if (!after_word && opens[b]) {
            const char32_t letter = detail::caseless_letter(d.cp);
            for (const Row& row : rows)
                if (row.letter == letter && opens_at(row, text, pos, d.len))
                    if (auto m = match_row(row, text, pos)) return m;
        }
        after_word = is_word_char(d.cp);
        pos += d.len;
    }
    return std::nullopt;
}

bool Phrases::opens_at(const Row& row, std::string_view text, std::size_t pos, std::size_t first_len) const {
    const std::size_t next = pos + first_len;
    if (next >= text.size()) return row.single;
    const auto c = static_cast<unsigned char>(text[next]);
    if (row.single) return true;
    if (c >= 0x80) return row.wide_second;
    return row.seconds[detail::ascii_lower(c)];
}

std::optional<Captures> Phrases::match_row(const Row& row, std::string_view text, std::size_t pos) const {
    // The ASCII text from `pos` on in lower case, as far as the row's ASCII pieces reach.
    char folded[kFolded];
    std::size_t n = 0;
    while (n < row.longest && pos + n < text.size()) {
        const auto t = static_cast<unsigned char>(text[pos + n]);
        if (t >= 0x80) break;
        folded[n++] = static_cast<char>(detail::ascii_lower(t));
    }
    for (const Opening& o : row.openings) {
        const Alternative& a = alternatives[o.alternative];
        std::size_t at;
        // The text read so far must be the piece's ASCII start.
        if (std::memcmp(folded, o.ascii.data(), std::min(n, o.ascii.size())) != 0) continue;
        if (o.whole && o.ascii.size() <= n) at = pos + o.ascii.size();
        else if ((at = detail::read_caseless(a.items.front().pieces[o.piece], text, pos)) == std::string_view::npos) continue;
        if (const std::size_t end = match(a, 1, text, at); end != std::string_view::npos) {
            const std::size_t spans[2] = {pos, end};
            return Captures(text, spans, 2);
        }
    }
    return std::nullopt;
}

std::unique_ptr<WordPair> WordPair::recognise(std::string_view source) {
    constexpr std::string_view kOpen = "(?i)\\b(", kRun = ")( [\\p{L}]+)?", kJoin = ", (", kClose = "\\b";
    if (!source.starts_with(kOpen) || !source.ends_with(std::string(kRun) + std::string(kClose))) return nullptr;
    std::string_view body = source.substr(kOpen.size(), source.size() - kOpen.size() - kRun.size() - kClose.size());
    const std::size_t join = body.find(std::string(kRun) + std::string(kJoin));
    if (join == std::string_view::npos) return nullptr;
    auto pair = std::make_unique<WordPair>();
    const auto words = [](std::string_view list, std::vector<std::u32string>& out) {
        for (const std::string_view w : top_alternatives(list)) {
            std::u32string word;
            for (std::size_t i = 0; i < w.size();) {
                const auto [cp, len] = source_char(w, i);
                if (!((cp >= 'a' && cp <= 'z') || cp == U'æ' || cp == U'ø' || cp == U'å')) return false;
                word += cp;
                i += len;
            }
            if (word.empty()) return false;
            out.push_back(std::move(word));
        }
        return true;
    };
    if (!words(body.substr(0, join), pair->firsts) ||
        !words(body.substr(join + kRun.size() + kJoin.size()), pair->seconds))
        return nullptr;
    if (pair->firsts.size() > UINT8_MAX || pair->seconds.size() > UINT8_MAX) return nullptr;
    pair->letter = ClassRun::compile_class("(?i)[\\p{L}]");
    if (!pair->letter) return nullptr;
    index(pair->firsts, pair->first_openers);
    index(pair->seconds, pair->second_openers);
    return pair;
}

void WordPair::index(const std::vector<std::u32string>& words, Openers& out) {
    for (std::size_t k = 0; k < words.size(); ++k) {
        out.all.push_back(static_cast<std::uint8_t>(k));
        if (words[k].front() < 0x80) out.by_letter[words[k].front()].push_back(static_cast<std::uint8_t>(k));
    }
}

const std::vector<std::uint8_t>& WordPair::openers(const Openers& list, std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x80) return list.all;
    return list.by_letter[detail::ascii_lower(b)];
}

std::size_t WordPair::run_after_space(std::string_view text, std::size_t pos, pcre2_match_data* md) const {
    if (pos >= text.size() || text[pos] != ' ') return std::string_view::npos;
    std::size_t end = pos + 1;
    while (end < text.size()) {
        const std::size_t n = letter->member_at(text, end, md);
        if (n == 0) break;
        end += n;
    }
    return end > pos + 1 ? end : std::string_view::npos;
}

std::optional<Captures> WordPair::at(std::string_view text, std::size_t pos, pcre2_match_data* md) const {
    if (pos >= text.size() || word_before(text, pos)) return std::nullopt;
    constexpr std::size_t npos = std::string_view::npos;
    for (const std::uint8_t f : openers(first_openers, text, pos)) {
        const std::size_t a = detail::read_caseless(firsts[f], text, pos);
        if (a == npos) continue;
        const std::size_t run = run_after_space(text, a, md);
        for (const std::size_t b : {run, a}) {
            if (b == npos || b + 1 >= text.size() || text[b] != ',' || text[b + 1] != ' ') continue;
            const std::size_t c = b + 2;
            if (c >= text.size()) continue;
            for (const std::uint8_t w : openers(second_openers, text, c)) {
                const std::size_t d = detail::read_caseless(seconds[w], text, c);
                if (d == npos) continue;
                const std::size_t tail = run_after_space(text, d, md);
                for (const std::size_t e : {tail, d}) {
                    if (e == npos || word_before(text, e) == word_at(text, e)) continue;
                    const std::size_t spans[10] = {pos, e, pos, a, b > a ? a : PCRE2_UNSET, b > a ? b : PCRE2_UNSET,
                                                   c, d, e > d ? d : PCRE2_UNSET, e > d ? e : PCRE2_UNSET};
                    return Captures(text, spans, 10);
                }
            }
        }
    }
    return std::nullopt;
}

std::size_t FirstClass::next_start(std::string_view text, std::size_t from, pcre2_match_data* md) const {
    static const std::unique_ptr<ClassSet> word = ClassRun::compile_class("\\w");
    for (std::size_t pos = from; pos < text.size();) {
        const std::size_t n = first->member_fast(text, pos, md);
        if (n == 0) {
            pos += first->width(text, pos);
            continue;
        }
        if (boundary && pos > 0) {
            std::size_t c = pos - 1;
            while (c > 0 && pos - c < 4 && (static_cast<unsigned char>(text[c]) & 0xC0) == 0x80) --c;
            if (word->member_fast(text, c, md) == pos - c) {
                pos += n;
                continue;
            }
        }
        return pos;
    }
    return std::string_view::npos;
}

std::size_t Pattern::group_count() const {
    code_->prepare();
    return code_->groups;
}

Pattern Pattern::compile_or_die(std::string_view source) {
    auto p = compile(source);
    if (!p) tokens::pattern_compile_failed(source, p.error());
    return std::move(*p);
}

bool Pattern::may_match(std::string_view text, std::size_t from) const {
    const auto& needles = code_->needles;
    if (!needles || !prefilter::consulted()) return true;
    // Past the start only a single plain needle is looked for: its search
    // stops at the first one, before the next match ends, so a loop of finds
    // stays linear.
    if (from == 0) return prefilter::may_match(*needles, text);
    if (needles->folded.empty() && needles->exact.size() == 1)
        return prefilter::may_match_from(*needles, text.substr(from));
    return true;
}

[[gnu::always_inline]] inline std::optional<Captures> Pattern::find(std::string_view text, std::size_t from,
                                                                   SubjectCheck& check) const {
    if (from > text.size() || !may_match(text, from)) return std::nullopt;
    return search(text, from, check);
}

std::optional<Captures> Pattern::find(std::string_view text, std::size_t from) const {
    SubjectCheck check;
    return find(text, from, check);
}


std::optional<Captures> Pattern::search(std::string_view text, std::size_t from, SubjectCheck& check) const {
    if (code_->literals) return code_->literals->find(text, from, thread_match_data(0));
    if (code_->phrases) return code_->phrases->find(text, from);
    if (code_->shapes) return code_->shapes->find(text, from);
    if (code_->run || code_->keyword) {
        const auto span = code_->run ? code_->run->find(text, from, thread_match_data(0))
                                     : code_->keyword->find(text, from, thread_match_data(0));
        if (!span) return std::nullopt;
        const std::size_t spans[2] = {span->first, span->second};
        return Captures(text, spans, 2);
    }
    code_->prepare();
    std::size_t start = from;
    pcre2_match_context* context = thread_context();
    std::optional<OffsetLimit> limit;
    // The leftmost match among the starts `next(pos)` names, each tried alone.
    const auto from_starts = [&](auto next) -> std::optional<Captures> {
        pcre2_match_data* md = thread_match_data(code_->groups);
        for (std::size_t pos = from;;) {
            const std::size_t at = next(pos);
            if (at == std::string_view::npos) return std::nullopt;
            const OffsetLimit one(at);
            const Matcher m = code_->matcher(check, text, at);
            if (pcre2_match(m.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), m.start, m.options, md,
                            one.context()) >= 0)
                return Captures(text, pcre2_get_ovector_pointer(md), 2 * (code_->groups + 1));
            pos = at + utf8_step(text, at);
        }
    };
    if (code_->starts) {
        pcre2_match_data* md = thread_match_data(code_->groups);
        for (std::size_t pos = from; pos <= text.size();) {
            const auto span = code_->starts(text, pos);
            if (!span) return std::nullopt;
            const std::size_t last = std::max(span->last, pos);
            const std::size_t at = std::max(span->first, pos);
            if (code_->pair) {
                // A match opens with a letter after no word character.
                for (std::size_t q = at; q <= last && q < text.size(); ++q)
                    if ((q == at || !ascii_word(text[q - 1])) && (static_cast<unsigned char>(text[q]) & 0xC0) != 0x80)
                        if (auto m = code_->pair->at(text, q, thread_match_data(0))) return m;
                pos = last + utf8_step(text, last);
                continue;
            }
            const OffsetLimit limit(last);
            const Matcher m = code_->matcher(check, text, at);
            if (pcre2_match(m.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), m.start, m.options, md,
                            limit.context()) >= 0)
                return Captures(text, pcre2_get_ovector_pointer(md), 2 * (code_->groups + 1));
            pos = last + utf8_step(text, last);
        }
        return std::nullopt;
    }
    if (code_->first)
        return from_starts([&](std::size_t pos) { return code_->first->next_start(text, pos, thread_match_data(0)); });
    if (code_->words) return from_starts([&](std::size_t pos) { return code_->words->next_start(text, pos); });
    if (code_->lead) {
        const auto rest = code_->lead->rest->find(text, from, check);
        if (!rest) return std::nullopt;
        start = code_->lead->back_from(text, rest->start(), from, thread_match_data(0));
        if (code_->lead->run_then_rest) {
            // The rest's groups with the whole match's start moved back.
            std::vector<std::size_t> spans;
            for (std::size_t g = 0; g < rest->size(); ++g) {
                spans.push_back(g == 0 ? start : rest->matched(g) ? rest->start(g) : PCRE2_UNSET);
                spans.push_back(rest->matched(g) ? rest->end(g) : PCRE2_UNSET);
            }
            return Captures(text, std::move(spans));
        }
        limit.emplace(start);
        context = limit->context();
    }
    pcre2_match_data* md = thread_match_data(code_->groups);
    const Matcher m = code_->matcher(check, text, start);
    const int rc = pcre2_match(m.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), m.start, m.options, md,
                               context);
    if (rc < 0) {
        // Only a match limit reached tells the rest from the whole: ask the whole.
        if (limit) {
            limit.reset();
            const Matcher whole = code_->matcher(check, text, from);
            if (pcre2_match(whole.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), whole.start,
                            whole.options, md, thread_context()) >= 0)
                return Captures(text, pcre2_get_ovector_pointer(md), 2 * (code_->groups + 1));
        }
        return std::nullopt;
    }
    static_assert(sizeof(PCRE2_SIZE) == sizeof(std::size_t));
    return Captures(text, pcre2_get_ovector_pointer(md), 2 * (code_->groups + 1));
}

template <class F>
void Pattern::each_match(std::string_view text, F&& f) const {
    if (code_->run) {
        // A class run's matches are never empty: each search goes on where the last match ended.
        pcre2_match_data* md = thread_match_data(0);
        for (std::size_t pos = 0;;) {
            const auto span = code_->run->find(text, pos, md);
            if (!span) return;
            const std::size_t spans[2] = {span->first, span->second};
            Captures m(text, spans, 2);
            pos = span->second;
            f(m);
        }
    }
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    if (!may_match(text, 0)) return;
    SubjectCheck check;
    while (pos <= text.size()) {
        auto m = search(text, pos, check);
        if (!m) break;
        if (m->start() == m->end() && last_end == m->end()) {
            // An empty match where the previous one ended: step one character.
            pos = m->end() + utf8_step(text, m->end());
            continue;
        }
        last_end = m->end();
        pos = m->end();
        f(*m);
    }
}

std::vector<Captures> Pattern::find_all(std::string_view text) const {
    std::vector<Captures> all;
    each_match(text, [&](Captures& m) { all.push_back(std::move(m)); });
    return all;
}

template <class Append>
std::string Pattern::replace_each(std::string_view text, Append&& append) const {
    std::string out;
    std::size_t copied = 0;
    bool any = false;
    // The pieces that changed, for the needles' summary of the text made.
    std::vector<prefilter::Edit> edits;
    const bool summed = text.size() > kSummedText;
    each_match(text, [&](const Captures& m) {
        if (!any) out.reserve(text.size() + 8);
        any = true;
        out.append(text.substr(copied, m.start() - copied));
        const std::size_t at = out.size();
        append(out, m);
        if (summed && std::string_view(out).substr(at) != text.substr(m.start(), m.end() - m.start()))
            edits.push_back({m.start(), m.end(), at, out.size()});
        copied = m.end();
    });
    if (!any) return std::string(text);
    out.append(text.substr(copied));
    if (!edits.empty()) prefilter::note_edits(text, out, edits);
    return out;
}

std::string Pattern::replace_with(std::string_view text, Appender append, void* context) const {
    return replace_each(text, [&](std::string& out, const Captures& m) { append(context, out, m); });
}

std::string Pattern::replace_all(std::string_view text, std::string_view literal) const {
    return replace_each(text, [&](std::string& out, const Captures&) { out += literal; });
}

LazyPattern::LazyPattern(const char* source, StartFinder starts, Pattern::Jit jit)
    : source_(source), starts_(starts), jit_(jit) {
    const_cast<std::vector<const LazyPattern*>&>(registry()).push_back(this);
}
LazyPattern::LazyPattern(std::string (*build)(), StartFinder starts, Pattern::Jit jit)
    : build_(build), starts_(starts), jit_(jit) {
    const_cast<std::vector<const LazyPattern*>&>(registry()).push_back(this);
}

const Pattern& LazyPattern::get() const {
    std::call_once(once_, [this] { compiled_.emplace(Pattern::deferred(source(), starts_, jit_)); });
    return *compiled_;
}

std::vector<built::MadeCode> built::compile_builtin_patterns() {
    g_made_classes = &made_classes();
    std::vector<MadeCode> made;
    g_made_codes = &made;
    for (const LazyPattern* p : LazyPattern::registry()) (void)p->get().group_count();
    g_made_codes = nullptr;
    const auto key = [](const MadeCode& c) { return std::tuple(std::string_view(c.source), c.limited, c.valid_only); };
    std::sort(made.begin(), made.end(), [&](const MadeCode& a, const MadeCode& b) { return key(a) < key(b); });
    made.erase(std::unique(made.begin(), made.end(), [&](const MadeCode& a, const MadeCode& b) { return key(a) == key(b); }),
               made.end());
    return made;
}

const std::vector<const LazyPattern*>& LazyPattern::registry() {
    static std::vector<const LazyPattern*> all;
    return all;
}

std::string escape_pattern(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           c == '_' || c == ' ';
        if (!plain) {
            if (u < 0x20 || u == 0x7F) {
                static const char* hex = "0123456789abcdef";
                out += "\\x{";
                out += hex[u >> 4];
                out += hex[u & 15];
                out += '}';
                continue;
            }
            out += '\\';
        }
        out += c;
    }
    return out;
}

namespace tokens {
void pattern_compile_failed(std::string_view source, std::string_view error) {
    std::fprintf(stderr, "bad built-in pattern: %.*s\n  pattern: %.*s\n", static_cast<int>(error.size()),
                 error.data(), static_cast<int>(source.size()), source.data());
    std::abort();
}
}  // namespace tokens

}  // namespace sorvi_text
