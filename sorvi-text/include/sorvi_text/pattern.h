// The one regular-expression wrapper of the text engine (PCRE2, UTF-8).
//
// Every pattern is compiled with UTF, UCP and DOLLAR_ENDONLY, JIT-compiled
// when the platform allows, and matched under a match limit. The rules'
// meaning of the word classes differs from PCRE2's own, so `compile`
// rewrites them before PCRE2 sees the source:
//   \w  ->  [\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]   (PCRE2: [\p{L}\p{N}_])
//   \W  ->  the negated class;  \b / \B  ->  look-arounds over that class.
// So "²" (\p{No}) is no word character and the combining accent of a
// decomposed "é" is one. \W inside a bracket class has no rewrite and is
// refused. `$` is the very end of the text unless (?m) is on.
//
// Matching an invalid UTF-8 subject never fails: invalid sequences simply
// match nothing. A match that hits the match limit counts as no match.
//
// Some shapes of source are matched by scans of this wrapper's own that find
// exactly what PCRE2 finds (runs of a class, a caseless spoken word, a list
// of words, words of given shapes, a leading run before any of them), so
// they need no machine code; the build records which shape each built-in
// source has (built_tables.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <type_traits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi_text {

struct LeadRun;
namespace built {
// The way of matching the table maker records for a built-in source (built_tables.h).
std::uint8_t path_of(std::string_view source);
}  // namespace built

// Where a match may start: every start from `first` to `last` (byte
// offsets, both on character starts) may be one.
struct StartSpan {
    std::size_t first, last;
};
// The first span holding every start at or after `from` at which the
// pattern could match before the span's end (`first` may lie before
// `from`), or nothing when no match starts at or after `from`. Given to a
// pattern whose matches can only start at a few places PCRE2 cannot see (a
// digit, a sentence end, the word before " og "): PCRE2 then tries the
// spans only, under the same match limit. See starts.h.
using StartFinder = std::optional<StartSpan> (*)(std::string_view text, std::size_t from);

// One match: the byte spans of group 0 (the whole match) and the numbered
// groups; an unset group has no span.
class Captures {
 public:
  Captures(std::string_view subject, std::vector<std::size_t> spans);
  // `count` span ends (two per group) copied from `spans`.
  Captures(std::string_view subject, const std::size_t* spans, std::size_t count);
  Captures(const Captures& other);
  Captures(Captures&& other) noexcept;
  Captures& operator=(const Captures& other);
  Captures& operator=(Captures&& other) noexcept;
  ~Captures() { release(); }

  std::size_t size() const { return count_ / 2; }
  bool matched(std::size_t group) const;
  std::size_t start(std::size_t group = 0) const { return spans()[group * 2]; }
  std::size_t end(std::size_t group = 0) const { return spans()[group * 2 + 1]; }
  // The group's text; empty when the group took no part.
  std::string_view operator[](std::size_t group) const;
  std::string_view subject() const { return subject_; }

 private:
  // The whole match's span is kept in place, a match with groups holds its
  // spans on the heap: find_all's lists of word runs stay small.
  static constexpr std::size_t kInline = 2;
  const std::size_t* spans() const { return count_ <= kInline ? inline_ : heap_; }
  void assign(const std::size_t* spans, std::size_t count);
  void release() {
      if (count_ > kInline) delete[] heap_;
      count_ = 0;
  }
  std::string_view subject_;
  std::size_t count_ = 0;
  union {
      std::size_t inline_[kInline];
      std::size_t* heap_;
  };
};

class Pattern {
 public:
  // Machine code for the pattern: worth it for patterns run often. Each
  // JIT-compiled pattern holds executable pages of its own, which makes
  // compiling hundreds of them (a word list's rules) slow.
  enum class Jit { On, Off };
  // Compiles `source`; the error names the offset and PCRE2's message. A
  // text lacking every literal piece the pattern's matches all contain is
  // not searched (see prefilter.h); machine code is made at the first
  // search that reaches PCRE2.
  // `starts`, when given, names where matches can start (see StartFinder).
  static std::expected<Pattern, std::string> compile(std::string_view source, Jit jit = Jit::On,
                                                     StartFinder starts = nullptr);
  // For built-in patterns: a failure stops the process with the error.
  static Pattern compile_or_die(std::string_view source);

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  const std::string& source() const { return source_; }
  std::size_t group_count() const;

  bool is_match(std::string_view text) const { return find(text).has_value(); }
  // Leftmost match starting the search at byte `from` (look-behind sees the
  // text before it).
  std::optional<Captures> find(std::string_view text, std::size_t from = 0) const;
  // All non-overlapping matches left to right; after an empty match the
  // search moves on by one whole character, and an empty match right after
  // the previous match's end is skipped.
  std::vector<Captures> find_all(std::string_view text) const;
  // Replaces every match by `f(match)`; the text between matches is copied.
  template <class F>
    requires std::is_invocable_r_v<std::string, F&, const Captures&>
  std::string replace_all(std::string_view text, F&& f) const {
      using Fn = std::remove_reference_t<F>;
      if constexpr (std::is_function_v<Fn>) {
          Fn* fn = f;
          return replace_all(text, [fn](const Captures& m) { return fn(m); });
      } else {
          return replace_with(
              text, [](void* fn, std::string& out, const Captures& m) { out += (*static_cast<Fn*>(fn))(m); },
              const_cast<void*>(static_cast<const void*>(std::addressof(f))));
      }
  }
  // Replaces every match by a literal text (no group references).
  std::string replace_all(std::string_view text, std::string_view literal) const;

 private:
  struct Code;
  // False when the text from `from` on lacks what every match contains.
  bool may_match(std::string_view text, std::size_t from) const;
  // What the calls over one subject know of it: PCRE2's interpreter checks
  // a subject's UTF-8 from the start offset to the end at every call, so
  // the part a call reads is checked once and matched unchecked when valid.
  struct SubjectCheck {
      std::size_t valid_from = static_cast<std::size_t>(-1);  // the text from here on is valid UTF-8
      bool invalid = false;  // a part read holds an invalid sequence
  };
  std::optional<Captures> find(std::string_view text, std::size_t from, SubjectCheck& check) const;
  // find without the needles' test.
  std::optional<Captures> search(std::string_view text, std::size_t from, SubjectCheck& check) const;
  // Calls `f` with each match of find_all, left to right.
  template <class F>
  void each_match(std::string_view text, F&& f) const;
  // The text with each match replaced by what `append(out, match)` adds.
  template <class Append>
  std::string replace_each(std::string_view text, Append&& append) const;
  using Appender = void (*)(void* context, std::string& out, const Captures& match);
  std::string replace_with(std::string_view text, Appender append, void* context) const;
  friend class LazyPattern;
  friend struct LeadRun;
  friend std::uint8_t built::path_of(std::string_view source);
  // A built-in pattern: PCRE2 compiles it at its first search, and a
  // failure then stops the process.
  static Pattern deferred(std::string source, StartFinder starts, Jit jit);
  Pattern(std::string source, std::unique_ptr<Code> code);
  std::string source_;
  std::unique_ptr<Code> code_;
};

// A built-in pattern: the source (or a builder for sources made from
// tables) is fixed; it is made once per process on first use (PCRE2
// compiles it at its first search that passes the needles), shared
// read-only by all threads, and a compile failure stops the process. Every
// LazyPattern defined at namespace scope registers itself, so a test can
// compile them all at once.
//
// `jit` is fixed with the source: Off for a pattern tried only a few times a
// text (once per line at its start, say), where the interpreter costs less
// than making machine code in every process. PCRE2 counts its match limit
// differently with and without JIT, so the choice never changes at run time.
class LazyPattern {
 public:
  explicit LazyPattern(const char* source, StartFinder starts = nullptr, Pattern::Jit jit = Pattern::Jit::On);
  explicit LazyPattern(std::string (*build)(), StartFinder starts = nullptr, Pattern::Jit jit = Pattern::Jit::On);
  LazyPattern(const LazyPattern&) = delete;
  LazyPattern& operator=(const LazyPattern&) = delete;

  const Pattern& get() const;
  const Pattern* operator->() const { return &get(); }
  const Pattern& operator*() const { return get(); }
  std::string source() const { return build_ ? build_() : std::string(source_); }
  // Where its matches can start, when it was given that.
  StartFinder starts() const { return starts_; }
  Pattern::Jit jit() const { return jit_; }

  static const std::vector<const LazyPattern*>& registry();

 private:
  const char* source_ = nullptr;
  std::string (*build_)() = nullptr;
  StartFinder starts_ = nullptr;
  Pattern::Jit jit_ = Pattern::Jit::On;
  mutable std::once_flag once_;
  mutable std::optional<Pattern> compiled_;
};

// The parts joined with "|" (an alternation of pattern texts).
template <class Range>
std::string join_alternatives(const Range& parts) {
    std::string joined;
    for (const auto& p : parts) {
        if (!joined.empty()) joined += '|';
        joined += p;
    }
    return joined;
}

// Escapes `text` so that it matches itself literally inside a pattern.
std::string escape_pattern(std::string_view text);

// Rewrites the rules' \w, \W, \b and \B into PCRE2 classes (see the file
// comment); exposed for tests. Fails on \W inside a bracket class.
std::expected<std::string, std::string> rewrite_word_classes(std::string_view source);

namespace tokens {
// Stops the process with the compiler's error for a built-in pattern.
[[noreturn]] void pattern_compile_failed(std::string_view source, std::string_view error);
}  // namespace tokens

}  // namespace sorvi_text
