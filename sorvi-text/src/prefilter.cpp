#include "sorvi_text/prefilter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "sorvi_text/unicode.h"
#include "built_tables.h"

namespace sorvi_text::prefilter {
namespace {

constexpr std::size_t kMaxSet = 32;     // strings a part of the pattern may match exactly
constexpr std::size_t kMaxNeedle = 64;  // bytes of one string
constexpr std::size_t kMaxChosen = 16;  // needles a part may require, and a pattern tests
constexpr std::size_t kMaxSource = 2048;  // bytes of a source that is read
constexpr std::size_t kShortText = 256;   // bytes of a text searched without a summary

struct Needle {
    std::string text;
    bool folded = false;
    bool operator==(const Needle&) const = default;
};
using Set = std::vector<Needle>;

// What is known of the matches of a part of the pattern.
struct Info {
    std::optional<Set> exact;  // every match is one of these
    std::optional<Set> req;    // every match contains one of these
};

Info empty_match() { return {Set{Needle{}}, std::nullopt}; }

bool has_empty(const Set& s) {
    return std::any_of(s.begin(), s.end(), [](const Needle& n) { return n.text.empty(); });
}

void add_unique(Set& s, Needle n) {
    if (std::find(s.begin(), s.end(), n) == s.end()) s.push_back(std::move(n));
}

// Longer needles are rarer; beyond a few bytes fewer needles count more.
bool better(const Set& a, const Set& b) {
    const auto shortest = [](const Set& s) {
        std::size_t m = kMaxNeedle;
        for (const auto& n : s) m = std::min(m, n.text.size());
        return std::min<std::size_t>(m, 4);
    };
    const std::size_t wa = shortest(a), wb = shortest(b);
    return wa != wb ? wa > wb : a.size() < b.size();
}

void consider(std::optional<Set>& best, const std::optional<Set>& candidate) {
    if (!candidate || candidate->empty() || candidate->size() > kMaxChosen || has_empty(*candidate)) return;
    if (!best || better(*candidate, *best)) best = candidate;
}

std::optional<Set> required(const Info& i) {
    std::optional<Set> best;
    consider(best, i.req);
    consider(best, i.exact);
    return best;
}

// Every string of `a` followed by every string of `b`; nullopt when too many or too long.
std::optional<Set> product(const Set& a, const Set& b) {
    if (a.size() * b.size() > kMaxSet) return std::nullopt;
    Set out;
    for (const auto& x : a)
        for (const auto& y : b) {
            Needle n;
            n.folded = x.folded || y.folded;
            n.text = n.folded ? fold(x.text) + fold(y.text) : x.text + y.text;
            if (n.text.size() > kMaxNeedle) return std::nullopt;
            add_unique(out, std::move(n));
        }
    return out;
}

Info concat(const std::vector<Info>& items) {
    Info out;
    std::optional<Set> whole = Set{Needle{}};
    std::optional<Set> best;
    Set run{Needle{}};  // the strings of the latest exactly known items in a row
    for (const auto& item : items) {
        whole = whole && item.exact ? product(*whole, *item.exact) : std::nullopt;
        consider(best, required(item));
        if (item.exact) {
            if (auto joined = product(run, *item.exact)) {
                run = std::move(*joined);
            } else {
                consider(best, run);
                run = *item.exact;
            }
        } else {
            consider(best, run);
            run = Set{Needle{}};
        }
    }
    consider(best, run);
    out.exact = std::move(whole);
    out.req = std::move(best);
    return out;
}

Info alternate(const std::vector<Info>& alts) {
    if (alts.size() == 1) return alts.front();
    Info out;
    out.exact = Set{};
    out.req = Set{};
    for (const auto& a : alts) {
        if (out.exact && a.exact)
            for (const auto& n : *a.exact) add_unique(*out.exact, n);
        else
            out.exact.reset();
        if (out.exact && out.exact->size() > kMaxSet) out.exact.reset();
        if (out.req) {
            if (const auto r = required(a))
                for (const auto& n : *r) add_unique(*out.req, n);
            else
                out.req.reset();
        }
        if (out.req && out.req->size() > kMaxChosen) out.req.reset();
        if (!out.exact && !out.req) break;  // a long word list: nothing more to learn
    }
    return out;
}

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

Info repeat(const Info& a, std::size_t min, std::size_t max) {
    Info out;
    if (min == 0) {
        if (max == 1 && a.exact) {
            out.exact = *a.exact;
            add_unique(*out.exact, Needle{});
        }
        return out;
    }
    out.req = required(a);
    if (min <= 4 && a.exact) {
        // Every match begins with `min` matches of the part.
        std::optional<Set> p = Set{Needle{}};
        for (std::size_t k = 0; k < min && p; ++k) p = product(*p, *a.exact);
        if (min == max) out.exact = p;
        consider(out.req, p);
    }
    return out;
}

// Characters whose every caseless partner folds with them to one character.
bool foldable(char32_t cp) {
    return cp < 0x80 || cp == U'å' || cp == U'Å' || cp == U'æ' || cp == U'Æ' || cp == U'ø' || cp == U'Ø';
}

bool has_case(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp >= 0x80;
}

Info literal(char32_t cp, bool caseless) {
    const std::string bytes = utf8(cp);
    if (!caseless) return {Set{Needle{bytes, false}}, std::nullopt};
    if (!foldable(cp)) return {};
    if (!has_case(cp)) return {Set{Needle{bytes, false}}, std::nullopt};
    return {Set{Needle{fold(bytes), true}}, std::nullopt};
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a pattern's source the way PCRE2 does, as far as literals go.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<Info> whole() {
      bool caseless = false;
      Info info = alternation(caseless);
      if (failed_ || pos_ != s_.size()) return std::nullopt;
      return info;
  }

 private:
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool more() const { return !failed_ && pos_ < s_.size(); }
  Info fail() {
      failed_ = true;
      return {};
  }

  // Alternatives up to the closing ")" of the group or the end; flags set
  // inside one alternative hold for the later ones.
  Info alternation(bool& caseless) {
      std::vector<Info> alts;
      for (;;) {
          alts.push_back(sequence(caseless));
          if (failed_) return {};
          if (at(pos_) == '|' && pos_ < s_.size()) {
              ++pos_;
              continue;
          }
          break;
      }
      return alternate(alts);
  }

  Info sequence(bool& caseless) {
      std::vector<Info> items;
      while (more() && (quoted_ || (s_[pos_] != '|' && s_[pos_] != ')'))) {
          Info a = atom(caseless);
          if (failed_) return {};
          a = quantified(std::move(a));
          if (failed_) return {};
          items.push_back(std::move(a));
      }
      return concat(items);
  }

  Info quantified(Info a) {
      std::size_t min = 1, max = 1;
      const char c = at(pos_);
      if (pos_ >= s_.size() || quoted_) return a;
      if (c == '*') {
          min = 0, max = kUnbounded, ++pos_;
      } else if (c == '+') {
          max = kUnbounded, ++pos_;
      } else if (c == '?') {
          min = 0, ++pos_;
      } else if (c == '{') {
          std::size_t k = pos_ + 1;
          const auto number = [&](std::size_t& value) {
              const std::size_t start = k;
              value = 0;
              while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9' && k - start < 6) value = value * 10 + (s_[k++] - '0');
              return k > start;
          };
          if (!number(min)) return fail();
          max = min;
          if (at(k) == ',') {
              ++k;
              if (at(k) == '}') max = kUnbounded;
              else if (!number(max)) return fail();
          }
          if (at(k) != '}') return fail();
          pos_ = k + 1;
      } else {
          return a;
      }
      if (at(pos_) == '?' || at(pos_) == '+') ++pos_;
      if (at(pos_) == '*' || at(pos_) == '+' || at(pos_) == '?' || at(pos_) == '{') return fail();
      return repeat(a, min, max);
  }

  // Ends the quoted run when \E comes next, so that a quantifier after it
  // applies to the run's last character, as PCRE2 reads it.
  Info after_quoted(Info a) {
      if (quoted_ && s_.substr(pos_).starts_with("\\E")) {
          pos_ += 2;
          quoted_ = false;
      }
      return a;
  }

  Info atom(bool& caseless) {
      if (quoted_) {
          const auto d = decode_at(s_, pos_);
          if (d.cp == 0xFFFD && s_.substr(pos_, d.len) != "\xEF\xBF\xBD") return fail();
          pos_ += d.len;
          return after_quoted(literal(d.cp, caseless));
      }
      const char c = s_[pos_];
      switch (c) {
          case '(': return group(caseless);
          case '[': return bracket(caseless);
          case '\\': return escape(caseless);
          case '.': ++pos_; return {};
          case '^': case '$': ++pos_; return empty_match();
          case '{': case '*': case '+': case '?': return fail();
          default: break;
      }
      const auto d = decode_at(s_, pos_);
      if (d.cp == 0xFFFD && s_.substr(pos_, d.len) != "\xEF\xBF\xBD") return fail();
      pos_ += d.len;
      return literal(d.cp, caseless);
  }

  // The code point of \x.. at pos_ (on the backslash); pos_ moves past it.
  std::optional<char32_t> hex_escape() {
      std::size_t k = pos_ + 2;
      char32_t cp = 0;
      if (at(k) == '{') {
          ++k;
          std::size_t digits = 0;
          while (hex_value(at(k)) >= 0 && digits < 8) cp = cp * 16 + hex_value(s_[k++]), ++digits;
          if (at(k) != '}' || digits == 0) return std::nullopt;
          ++k;
      } else {
          for (int i = 0; i < 2 && hex_value(at(k)) >= 0; ++i) cp = cp * 16 + hex_value(s_[k++]);
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      pos_ = k;
      return cp;
  }

  // A single-character escape (\n, \t, \., \é, \x..) at pos_, or nullopt
  // for a class or anything else; pos_ moves past a character.
  std::optional<char32_t> escaped_char() {
      const char e = at(pos_ + 1);
      switch (e) {
          case 'n': pos_ += 2; return U'\n';
          case 't': pos_ += 2; return U'\t';
          case 'r': pos_ += 2; return U'\r';
          case 'f': pos_ += 2; return U'\f';
          case 'e': pos_ += 2; return U'\x1B';
          case 'a': pos_ += 2; return U'\a';
          case 'x': return hex_escape();
          default: break;
      }
      if (pos_ + 1 >= s_.size() || is_ascii_alnum(e)) return std::nullopt;
      const auto d = decode_at(s_, pos_ + 1);
      if (d.cp == 0xFFFD && s_.substr(pos_ + 1, d.len) != "\xEF\xBF\xBD") return std::nullopt;
      pos_ += 1 + d.len;
      return d.cp;
  }

  // Skips a class escape (\w, \p{..}, ...) at pos_; false when it is none.
  bool skip_class_escape() {
      const char e = at(pos_ + 1);
      if (std::string_view("wWdDsShHvVRXC").find(e) != std::string_view::npos && e != '\0') {
          pos_ += 2;
          return true;
      }
      if (e == 'N' && at(pos_ + 2) != '{') {
          pos_ += 2;
          return true;
      }
      if (e == 'p' || e == 'P') {
          if (at(pos_ + 2) == '{') {
              const auto close = s_.find('}', pos_ + 3);
              if (close == std::string_view::npos) return false;
              pos_ = close + 1;
          } else {
              if (pos_ + 2 >= s_.size()) return false;
              pos_ += 3;
          }
          return true;
      }
      return false;
  }

  Info escape(bool caseless) {
      const char e = at(pos_ + 1);
      if (pos_ + 1 >= s_.size()) return fail();
      if (std::string_view("bBAzZG").find(e) != std::string_view::npos) {
          pos_ += 2;
          return empty_match();
      }
      if (e == 'E') {
          pos_ += 2;
          return empty_match();
      }
      if (e == 'Q') {  // quoted: the characters up to \E are read one by one
          pos_ += 2;
          quoted_ = true;
          return after_quoted(empty_match());
      }
      if (skip_class_escape()) return {};
      if (const auto cp = escaped_char()) return literal(*cp, caseless);
      return fail();
  }

  Info bracket(bool caseless) {
      ++pos_;
      bool plain = true;
      if (at(pos_) == '^') {
          plain = false;
          ++pos_;
      }
      std::vector<char32_t> chars;
      bool first = true;
      for (;;) {
          if (pos_ >= s_.size()) return fail();
          const char c = s_[pos_];
          if (c == ']' && !first) {
              ++pos_;
              break;
          }
          first = false;
          if (c == '[' && at(pos_ + 1) == ':') {
              const auto end = s_.find(":]", pos_ + 2);
              if (end == std::string_view::npos) return fail();
              pos_ = end + 2;
              plain = false;
              continue;
          }
          char32_t cp = 0;
          if (c == '\\') {
              if (at(pos_ + 1) == 'Q' || at(pos_ + 1) == 'E') return fail();
              if (skip_class_escape()) {
                  plain = false;
                  continue;
              }
              const auto e = escaped_char();
              if (!e) return fail();
              cp = *e;
          } else {
              const auto d = decode_at(s_, pos_);
              if (d.cp == 0xFFFD && s_.substr(pos_, d.len) != "\xEF\xBF\xBD") return fail();
              cp = d.cp;
              pos_ += d.len;
          }
          if (at(pos_) == '-' && at(pos_ + 1) != ']') plain = false;  // a range
          chars.push_back(cp);
      }
      if (!plain || chars.empty() || chars.size() > 8) return {};
      std::vector<Info> alts;
      for (const char32_t cp : chars) {
          alts.push_back(literal(cp, caseless));
          if (!alts.back().exact) return {};
      }
      return alternate(alts);
  }

  Info group(bool& caseless) {
      ++pos_;
      if (at(pos_) == '*') return fail();
      enum { Plain, Look } kind = Plain;
      bool inner = caseless;
      if (at(pos_) == '?') {
          ++pos_;
          const char c = at(pos_);
          if (c == ':' || c == '>' || c == '|') {
              ++pos_;
          } else if (c == '=' || c == '!') {
              ++pos_;
              kind = Look;
          } else if (c == '<' && (at(pos_ + 1) == '=' || at(pos_ + 1) == '!')) {
              pos_ += 2;
              kind = Look;
          } else if (c == '<' || c == '\'' || (c == 'P' && at(pos_ + 1) == '<')) {
              const char close = c == '\'' ? '\'' : '>';
              const auto end = s_.find(close, pos_ + (c == 'P' ? 2 : 1));
              if (end == std::string_view::npos) return fail();
              pos_ = end + 1;
          } else if (c == '#') {
              const auto end = s_.find(')', pos_);
              if (end == std::string_view::npos) return fail();
              pos_ = end + 1;
              return empty_match();
          } else {
              // Flags: (?i) (?-i) (?^) (?s-i:...) ...
              bool on = true;
              bool value = caseless;
              for (;; ++pos_) {
                  const char f = at(pos_);
                  if (f == '-') on = false;
                  else if (f == '^') value = false, on = true;
                  else if (f == 'i') value = on;
                  else if (f == 'm' || f == 's' || f == 'n' || f == 'U' || f == 'J') {
                  } else break;
              }
              if (at(pos_) == ')') {
                  ++pos_;
                  caseless = value;
                  return empty_match();
              }
              if (at(pos_) != ':') return fail();
              ++pos_;
              inner = value;
          }
      }
      Info body = alternation(inner);
      if (failed_ || at(pos_) != ')' || pos_ >= s_.size()) return fail();
      ++pos_;
      return kind == Look ? empty_match() : body;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  bool quoted_ = false;  // inside \Q..\E
};

// A text as the needles are tested against it: the text, its folded form
// and the byte pairs of the folded form, kept for the next call (the rules
// run pattern after pattern over one text). A needle with a pair the text
// lacks is not searched for. The pairs may hold more than the text's own
// (after an edit, those of the text before it): they only pass needles on
// to the exact search.
struct Summary {
    std::string raw, folded;
    std::array<std::uint64_t, 1024> pairs{};
    bool filled = false;
    int edits = 0;  // summaries this one was patched from since it was last built whole
    std::int8_t valid = -1;  // whether `raw` is valid UTF-8; -1 not known yet

    bool has_pairs_of(std::string_view folded_needle) const {
        for (std::size_t i = 0; i + 1 < folded_needle.size(); ++i) {
            const unsigned v = static_cast<unsigned char>(folded_needle[i]) << 8 |
                               static_cast<unsigned char>(folded_needle[i + 1]);
            if (!(pairs[v >> 6] >> (v & 63) & 1)) return false;
        }
        return true;
    }
    void add_pairs(std::size_t from, std::size_t to) {
        const std::size_t end = std::min(to, folded.size() == 0 ? 0 : folded.size() - 1);
        if (from >= end) return;
        const auto* f = reinterpret_cast<const unsigned char*>(folded.data());
        const auto add = [&](std::size_t i) {
            const unsigned v = static_cast<unsigned>(f[i - 1]) << 8 | f[i];
            pairs[v >> 6] |= std::uint64_t{1} << (v & 63);
        };
        std::size_t i = from + 1;
        for (; i + 3 <= end; i += 4) {
            add(i);
            add(i + 1);
            add(i + 2);
            add(i + 3);
        }
        for (; i <= end; ++i) add(i);
    }
};

constexpr int kMaxEdits = 64;  // patches before a summary is built whole again

bool continues(std::string_view t, std::size_t i) {
    return i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80;
}

// Bytes the two texts share at the front, compared a block at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Bytes they share at the back, at most `limit`.
std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t limit) {
    constexpr std::size_t kBlock = 64;
    std::size_t k = 0;
    while (k + kBlock <= limit &&
           std::memcmp(a.data() + a.size() - k - kBlock, b.data() + b.size() - k - kBlock, kBlock) == 0)
        k += kBlock;
    while (k < limit && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
    return k;
}

// `text` summed up from `base`, the summary of a text it shares most of its
// bytes with: only the changed middle is folded. False when that does not
// serve (a long change, or a fold that changed lengths in `base`).
bool patch(Summary& s, const Summary& base, std::string_view text) {
    if (base.edits >= kMaxEdits || base.folded.size() != base.raw.size()) return false;
    const std::string_view old = base.raw;
    // Cuts fall before a character's first byte in both texts: folding
    // never looks past one, so the folded pieces join as the whole folds.
    std::size_t cut = common_prefix(old, text);
    while (cut > 0 && (continues(old, cut) || continues(text, cut))) --cut;
    std::size_t tail = common_suffix(old, text, std::min(old.size(), text.size()) - cut);
    while (tail > 0 && (continues(old, old.size() - tail) || continues(text, text.size() - tail))) --tail;
    const std::size_t mid_end = text.size() - tail;
    if ((mid_end - cut) * 2 > text.size()) return false;
    const std::string mid = fold(text.substr(cut, mid_end - cut));
    s.raw.assign(text);
    s.folded.assign(base.folded, 0, cut);
    s.folded += mid;
    s.folded.append(base.folded, old.size() - tail, std::string::npos);
    s.pairs = base.pairs;
    s.add_pairs(cut == 0 ? 0 : cut - 1, cut + mid.size());
    s.edits = base.edits + 1;
    s.valid = -1;
    s.filled = true;
    return true;
}

// The summaries of the last two texts: a rule's callback that matches
// inside a match does not push out the text the rule is passing over.
struct Kept {
    std::array<Summary, 2> kept;
    std::size_t latest = 0;
};
Kept& kept_summaries() {
    thread_local Kept k;
    return k;
}

bool same_text(const Summary& s, std::string_view text) {
    return s.filled && text.size() == s.raw.size() && std::memcmp(text.data(), s.raw.data(), text.size()) == 0;
}

const Summary& summary_of(std::string_view text) {
    auto& [kept, latest] = kept_summaries();
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const Summary& c = kept[(latest + k) % kept.size()];
        if (same_text(c, text)) {
            latest = (latest + k) % kept.size();
            return c;
        }
    }
    const Summary& base = kept[latest];
    latest = (latest + 1) % kept.size();
    Summary& s = kept[latest];
    if (base.filled && patch(s, base, text)) return s;
    s.raw.assign(text);
    s.folded = fold(text);
    s.pairs.fill(0);
    s.add_pairs(0, s.folded.size());
    s.edits = 0;
    s.valid = -1;
    s.filled = true;
    return s;
}

bool contains(std::string_view text, std::string_view needle) {
    return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

std::string fold(std::string_view t) {
    std::string out(t.size(), '\0');
    std::size_t o = 0;
    const std::size_t n = t.size();
    for (std::size_t i = 0; i < n;) {
        // Eight bytes at a time up to the next that is not ASCII: 0x20
        // added to each of A-Z (the bytes from that one on are written again).
        if (i + 8 <= n) {
            constexpr std::uint64_t kOnes = 0x0101010101010101u;
            std::uint64_t w;
            std::memcpy(&w, t.data() + i, 8);
            const std::uint64_t high = w & (0x80 * kOnes), low = w & (0x7F * kOnes);
            const std::uint64_t upper = ((low + (0x80 - 'A') * kOnes) ^ (low + (0x80 - 'Z' - 1) * kOnes)) & (0x80 * kOnes);
            w |= upper >> 2;
            std::memcpy(out.data() + o, &w, 8);
            const std::size_t ascii = high == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(high)) / 8;
            o += ascii;
            i += ascii;
            if (ascii == 8) continue;
        }
        const auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            out[o++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++i;
            continue;
        }
        const auto b1 = i + 1 < n ? static_cast<unsigned char>(t[i + 1]) : 0;
        if (b == 0xC3 && (b1 == 0x85 || b1 == 0x86 || b1 == 0x98)) {  // Å Æ Ø
            out[o++] = static_cast<char>(0xC3);
            out[o++] = static_cast<char>(b1 + 0x20);
            i += 2;
            continue;
        }
        if (b == 0xC5 && b1 == 0xBF) {  // LONG S
            out[o++] = 's';
            i += 2;
            continue;
        }
        const auto b2 = i + 2 < n ? static_cast<unsigned char>(t[i + 2]) : 0;
        if (b == 0xE2 && b1 == 0x84 && (b2 == 0xAA || b2 == 0xAB)) {  // KELVIN, ANGSTROM
            if (b2 == 0xAA) {
                out[o++] = 'k';
            } else {
                out[o++] = static_cast<char>(0xC3);
                out[o++] = static_cast<char>(0xA5);
            }
            i += 3;
            continue;
        }
        out[o++] = static_cast<char>(b);
        ++i;
    }
    out.resize(o);
    return out;
}

std::optional<Needles> needles_of(std::string_view source) {
    const auto rows = built::pattern_needles();
    const auto row = std::lower_bound(rows.begin(), rows.end(), source,
                                      [](const built::PatternNeedles& r, std::string_view s) { return r.source < s; });
    if (row == rows.end() || row->source != source) return read_needles(source);
    if (!row->found) return std::nullopt;
    Needles out;
    out.exact.assign(row->exact.begin(), row->exact.end());
    out.folded.assign(row->folded.begin(), row->folded.end());
    out.exact_folded.assign(row->exact_folded.begin(), row->exact_folded.end());
    return out;
}

std::optional<Needles> read_needles(std::string_view source) {
    // Longer sources are the word lists made from tables: reading them costs
    // more than it finds (their many alternatives share no piece).
    if (source.size() > kMaxSource) return std::nullopt;
    const auto info = Reader(source).whole();
    if (!info) return std::nullopt;
    const auto chosen = required(*info);
    if (!chosen || chosen->size() > kMaxChosen) return std::nullopt;
    Needles out;
    for (const auto& n : *chosen) {
        (n.folded ? out.folded : out.exact).push_back(n.text);
        if (!n.folded) out.exact_folded.push_back(fold(n.text));
    }
    return out;
}

bool may_match(const Needles& needles, std::string_view text) {
    // A short text is searched directly: summing it up costs more.
    if (text.size() <= kShortText) {
        for (const auto& n : needles.exact)
            if (contains(text, n)) return true;
        if (needles.folded.empty()) return false;
        const std::string folded = fold(text);
        for (const auto& n : needles.folded)
            if (contains(folded, n)) return true;
        return false;
    }
    const Summary& s = summary_of(text);
    for (std::size_t i = 0; i < needles.exact.size(); ++i)
        if (s.has_pairs_of(needles.exact_folded[i]) && contains(text, needles.exact[i])) return true;
    for (const auto& n : needles.folded)
        if (s.has_pairs_of(n) && contains(s.folded, n)) return true;
    return false;
}

void note_edits(std::string_view before, std::string_view after, std::span<const Edit> edits) {
    if (after.size() <= kShortText || edits.empty()) return;
    auto& [kept, latest] = kept_summaries();
    std::size_t at = kept.size();
    for (std::size_t k = 0; k < kept.size() && at == kept.size(); ++k)
        if (same_text(kept[k], before)) at = k;
    if (at == kept.size()) return;
    const Summary& base = kept[at];
    if (base.edits >= kMaxEdits || base.folded.size() != base.raw.size()) return;
    // The pieces fold as the whole text does where no character spans a cut.
    const auto clean_cut = [](std::string_view t, std::size_t i) { return !continues(t, i); };
    for (const Edit& e : edits)
        if (!clean_cut(before, e.start) || !clean_cut(before, e.end) || !clean_cut(after, e.out_start) ||
            !clean_cut(after, e.out_end))
            return;
    Summary& s = kept[1 - at];
    s.filled = false;
    s.raw.assign(after);
    s.folded.clear();
    s.folded.reserve(after.size());
    std::size_t copied = 0;
    for (const Edit& e : edits) {
        s.folded.append(base.folded, copied, e.start - copied);
        s.folded += fold(after.substr(e.out_start, e.out_end - e.out_start));
        copied = e.end;
    }
    s.folded.append(base.folded, copied, std::string::npos);
    if (s.folded.size() != after.size()) return;  // a sign folded to fewer bytes: built whole when asked
    s.pairs = base.pairs;
    for (const Edit& e : edits) s.add_pairs(e.out_start == 0 ? 0 : e.out_start - 1, e.out_end + 1);
    s.edits = base.edits + 1;
    s.valid = -1;
    s.filled = true;
    latest = 1 - at;
}

bool valid_utf8(std::string_view text) {
    if (text.size() > kShortText)
        for (Summary& s : kept_summaries().kept)
            if (same_text(s, text)) {
                if (s.valid < 0) s.valid = is_valid_utf8(text) ? 1 : 0;
                return s.valid == 1;
            }
    return is_valid_utf8(text);
}

bool may_match_from(const Needles& needles, std::string_view text) {
    for (const auto& n : needles.exact)
        if (contains(text, n)) return true;
    return false;
}

}  // namespace sorvi_text::prefilter
