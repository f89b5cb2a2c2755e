/*
 * Checks JSON text by recursive descent and, in the same pass, copies it compactly, finds where a
 * value ends or hands out an object's members. Scanner moves one position through a borrowed view,
 * and what it accepts goes to emit, which writes only when an output string was given. The
 * compacting functions supply one; the member readers, the offset finder and the string decoder
 * pass null and work from positions or decoded text. Sharing the scanner gives them all one
 * grammar. Returned views point into the caller's text, which must outlive them.
 */
#include "agent/raw_json.hpp"

#include <algorithm>
#include <cstdint>

#include "base/hex_digits.hpp"

namespace tolvex::agent {
namespace {

// Objects and arrays recurse through value, so this also bounds stack use: 1000 nested containers
// pass and the 1001st fails.
constexpr int kMaxDepth = 1000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits the code point into six-bit groups behind a lead byte: U+20AC becomes E2 82 AC.
// Surrogates aren't checked here, so callers must replace them first.
void appendUtf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i] and its code point; 0
// when the bytes there are not valid UTF-8.
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::uint32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t v, min;
  // C0, C1 and anything above F4 can't begin a valid sequence, and a stray continuation byte also
  // ends in the final branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 a three-byte sequence must
  // reach.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// A recursive-descent validator that can copy what it reads in compact form.
class Scanner {
 public:
  // rewrite: strings are copied with <, >, &, U+2028 and U+2029 escaped and
  // bytes that are not UTF-8 replaced; otherwise every byte is copied as is.
  Scanner(std::string_view s, std::string* out, bool rewrite = true)
      : s_(s), out_(out), rewrite_(rewrite) {}

  std::size_t pos() const { return pos_; }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ == s_.size(); }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // Copies the byte as well as stepping over it, whereas skipSpace copies nothing; that difference
  // is what removes the white space between tokens.
  bool consume(char c) {
    if (!peek(c)) return false;
    emit(c);
    ++pos_;
    return true;
  }

  // depth counts the containers already open around this value. On success pos_ stands just past
  // the value, with trailing space unread, so callers skip it themselves.
  bool value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Any other first byte lands here, and number refuses whatever isn't a digit or a minus
        // sign. This is also how a trailing comma in an array fails.
        return number();
    }
  }

  // Reads a string; when decoded is given, stores its decoded text there.
  bool string(std::string* decoded) {
    if (!consume('"')) return false;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        emit('"');
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(decoded)) return false;
        continue;
      }
      if (c < 0x80) {
        if (rewrite_ && (c == '<' || c == '>' || c == '&')) {
          static const char* const kHex = "0123456789abcdef";
          emit("\\u00");
          emit(kHex[c >> 4]);
          emit(kHex[c & 0xF]);
        } else {
          emit(static_cast<char>(c));
        }
        if (decoded) *decoded += static_cast<char>(c);
        ++pos_;
        continue;
      }
      std::uint32_t cp = 0;
      std::size_t n = utf8Sequence(s_, pos_, &cp);
      if (n == 0) {
        if (rewrite_) {
          emit("\\ufffd");
        } else {
          emit(static_cast<char>(c));
        }
        if (decoded) appendUtf8(*decoded, 0xFFFD);
        // Steps over one byte only, so each bad byte gets its own replacement: E2 82 followed by a
        // quote yields two, and the quote still ends the string.
        ++pos_;
        continue;
      }
      if (rewrite_ && (cp == 0x2028 || cp == 0x2029)) {
        emit(cp == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        emit(s_.substr(pos_, n));
      }
      if (decoded) decoded->append(s_.substr(pos_, n));
      pos_ += n;
    }
    return false;
  }

 private:
  void emit(char c) {
    if (out_) *out_ += c;
  }
  void emit(std::string_view t) {
    if (out_) out_->append(t);
  }

  bool escape(std::string* decoded) {
    if (pos_ + 1 >= s_.size()) return false;
    char e = s_[pos_ + 1];
    // The two strings run in parallel: the index of the escape letter in kSimple picks its
    // character in kDecoded, so their order must match.
    static constexpr std::string_view kSimple = "\"\\/bfnrt";
    static constexpr std::string_view kDecoded = "\"\\/\b\f\n\r\t";
    if (auto k = kSimple.find(e); k != std::string_view::npos) {
      emit(s_.substr(pos_, 2));
      if (decoded) *decoded += kDecoded[k];
      pos_ += 2;
      return true;
    }
    if (e != 'u') return false;
    std::uint32_t unit = 0;
    if (!hex4(pos_ + 2, &unit)) return false;
    emit(s_.substr(pos_, 6));
    pos_ += 6;
    // Without decoding, pairs need no joining: a low surrogate escape that follows is copied by
    // the next turn of the loop in string.
    if (!decoded) return true;
    // A high surrogate followed by an escaped low surrogate forms one code
    // point; a lone surrogate decodes as U+FFFD.
    if (unit >= 0xD800 && unit < 0xDC00 && pos_ + 5 < s_.size() && s_[pos_] == '\\' &&
        s_[pos_ + 1] == 'u') {
      std::uint32_t low = 0;
      if (hex4(pos_ + 2, &low) && low >= 0xDC00 && low < 0xE000) {
        emit(s_.substr(pos_, 6));
        pos_ += 6;
        // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(*decoded, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
    }
    // When the escape after a high surrogate isn't a low one, it has not been consumed, so it is
    // decoded on its own next.
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    appendUtf8(*decoded, unit);
    return true;
  }

  bool hex4(std::size_t at, std::uint32_t* v) {
    if (at + 4 > s_.size()) return false;
    std::uint32_t r = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = text::hexValue(s_[at + k]);
      if (h < 0) return false;
      r = r * 16 + static_cast<std::uint32_t>(h);
    }
    *v = r;
    return true;
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    consume('{');
    skipSpace();
    if (consume('}')) return true;
    for (;;) {
      skipSpace();
      // A name is required after each comma, so {"a":1,} fails here.
      if (!string(nullptr)) return false;
      skipSpace();
      if (!consume(':')) return false;
      if (!value(depth)) return false;
      skipSpace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    consume('[');
    skipSpace();
    if (consume(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of reading past the end.
    if (s_.substr(pos_, word.size()) != word) return false;
    emit(word);
    pos_ += word.size();
    return true;
  }

  bool number() {
    std::size_t start = pos_;
    if (peek('-')) ++pos_;
    // A leading zero ends the integer part. For "01" the scan stops after the 0, and the leftover
    // 1 fails the caller's next check.
    if (peek('0')) {
      ++pos_;
    } else if (pos_ < s_.size() && isDigit(s_[pos_])) {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (peek('.')) {
      ++pos_;
      if (!(pos_ < s_.size() && isDigit(s_[pos_]))) return false;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!(pos_ < s_.size() && isDigit(s_[pos_]))) return false;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    // Copies the digits as one untouched slice, without converting them, so 1.50e+3 keeps its
    // spelling.
    emit(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  std::string* out_;
  bool rewrite_;
  std::size_t pos_ = 0;
};

// Calls f(decoded name, raw value text) for each top-level member of the
// JSON object text, in order; false when text is not exactly one valid JSON
// object (f may have been called for the members before the fault).
template <class F>
bool forEachMember(std::string_view text, F&& f) {
  Scanner sc(text, nullptr);
  sc.skipSpace();
  if (!sc.consume('{')) return false;
  sc.skipSpace();
  if (!sc.consume('}')) {
    for (;;) {
      sc.skipSpace();
      std::string name;
      if (!sc.string(&name)) return false;
      sc.skipSpace();
      if (!sc.consume(':')) return false;
      // Skipped before start is taken, so the raw text begins at the value's first byte.
      sc.skipSpace();
      std::size_t start = sc.pos();
      // Passes 1 because the outer object, opened here without object(), already counts as one
      // level. The depth limit therefore matches that of copyValue.
      if (!sc.value(1)) return false;
      f(std::move(name), text.substr(start, sc.pos() - start));
      sc.skipSpace();
      if (sc.consume('}')) break;
      if (!sc.consume(',')) return false;
    }
  }
  sc.skipSpace();
  return sc.atEnd();
}

std::optional<std::string> copyValue(std::string_view text, bool rewrite) {
  std::string out;
  // A first estimate only: escaping can make the output longer than the input.
  out.reserve(text.size());
  Scanner sc(text, &out, rewrite);
  if (!sc.value(0)) return std::nullopt;
  sc.skipSpace();
  // Anything but white space after the value rejects the whole text, and the partial copy is
  // discarded.
  if (!sc.atEnd()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> compactJson(std::string_view text) { return copyValue(text, true); }

std::optional<std::string> stripJsonSpace(std::string_view text) { return copyValue(text, false); }

std::optional<std::size_t> leadingJsonValueEnd(std::string_view text) {
  Scanner sc(text, nullptr);
  if (!sc.value(0)) return std::nullopt;
  // Counts any leading space: for " 12 x" the result is 3.
  return sc.pos();
}

std::optional<std::string_view> rawMember(std::string_view objectText, std::string_view key) {
  std::optional<std::string_view> found;
  bool valid = forEachMember(objectText, [&](std::string name, std::string_view raw) {
    // Overwritten on each match, so the last duplicate wins. The result is used only if the whole
    // object proves valid, since a match may come before a fault.
    if (name == key) found = raw;
  });
  return valid ? found : std::nullopt;
}

namespace {

template <class Keep>
std::optional<JsonMembers> membersWhere(std::string_view objectText, Keep keep) {
  JsonMembers members;
  bool valid = forEachMember(objectText, [&](std::string name, std::string_view raw) {
    // keep sees the name before it is moved into the map. The mapped views still refer to
    // objectText.
    if (keep(name)) members.insert_or_assign(std::move(name), raw);
  });
  if (!valid) return std::nullopt;
  return members;
}

}  // namespace

std::optional<JsonMembers> objectMembers(std::string_view objectText) {
  return membersWhere(objectText, [](const std::string&) { return true; });
}

std::optional<JsonMembers> objectMembers(std::string_view objectText,
                                         std::initializer_list<std::string_view> wanted) {
  return membersWhere(objectText, [&](const std::string& name) {
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  });
}

std::optional<std::string> decodeJsonString(std::string_view raw) {
  Scanner sc(raw, nullptr);
  std::string out;
  // No space is skipped on either side, so a token with white space around its quotes gives
  // nullopt.
  if (!sc.string(&out) || !sc.atEnd()) return std::nullopt;
  return out;
}

}  // namespace tolvex::agent
