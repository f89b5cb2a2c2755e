/*
 * Turns nlohmann JSON trees into text and text into trees, for both the sorted and the
 * insertion-ordered tree type. Writing is one recursive template that appends to a single string.
 * For reading, the entry points build a Reader over the caller's text and call read() once; it
 * keeps an explicit stack of open containers and hands scalars to helper methods. Those helpers
 * share the cursor pos_: they start at the first byte of their token and on success leave the
 * cursor just past it. Syntax failures travel back as Status or Result values.
 */
#include "base/json.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace tolvex {

namespace {

// ---- writing ----

void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  // The quotes are added by hand, since the base64 alphabet has no character that JSON must
  // escape.
  out.push_back('"');
  out += text::base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  out.push_back('"');
}

// Depth 2 with a two-space indent appends a line break and four spaces. indent must not be null
// here, so callers test it first.
void newline(std::string& out, const std::string* indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out += *indent;
}

// Writes v; indent == nullptr means compact.
template <class J>
void encode(std::string& out, const J& v, const std::string* indent, int depth) {
  // Both tree types share one value_t enumeration, so the names taken from nlohmann::json also fit
  // an ordered_json.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += text::jsonNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += text::jsonString(v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::binary:
      // Byte strings are written as base64 text, as for []byte.
      appendBase64(out, v.get_binary());
      return;
    case nlohmann::json::value_t::array: {
      // Without this early return the indented form would put a line break between the two
      // brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        // Items sit one level deeper than their closing bracket: with a two-space indent, [1,2] at
        // depth 0 puts each number after two spaces and the bracket at the start of its line.
        if (indent) newline(out, indent, depth + 1);
        encode(out, item, indent, depth + 1);
      }
      if (indent) newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Members come out in the tree's own order: sorted by key for nlohmann::json, as inserted
      // for ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, depth + 1);
        out += text::jsonString(it.key());
        out += indent ? ": " : ":";
        encode(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

// ---- reading ----

// A reader with the grammar, error texts and leniencies of encoding/json:
// invalid UTF-8 and unpaired surrogate escapes become U+FFFD instead of
// failing, the last of duplicate keys wins, nesting stops at 10000 levels.
// Syntax errors name the offending byte and what was expected there.
template <class J>
class Reader {
 public:
  // Keeps a view, so the text must outlive the Reader. The cursor is not rewound, so a Reader
  // serves a single read().
  explicit Reader(std::string_view s) : s_(s) {}

  // whole: the text must hold exactly one value (trailing white space
  // allowed); otherwise the first value is read and the rest ignored.
  Result<J> read(bool whole) {
    J root;
    skipSpace();
    if (pos_ == s_.size()) return fail(whole ? "unexpected end of JSON input" : "EOF");
    if (auto st = readValueTree(root); !st) {
      // Truncated text is recognised by its message, so the end-of-input failures below must keep
      // using kEndOfInput unchanged. When only the first value is wanted, `[1,` gives "unexpected
      // EOF", while blank text has already given "EOF" above.
      if (!whole && st.error().message() == kEndOfInput) return fail("unexpected EOF");
      return std::unexpected(st.error());
    }
    if (whole) {
      skipSpace();
      if (pos_ < s_.size()) return fail(syntaxError(s_[pos_], "after top-level value"));
    }
    // Checked last so that syntax errors win: `[1e999` reports the early end of the text,
    // `[1e999]` the number.
    if (!unrepresentable_.empty()) return fail(unrepresentable_);
    return root;
  }

 private:
  static constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
  static constexpr std::size_t kMaxDepth = 10000;

  // node stays valid while the frame is on the stack: a container gets a new child only when it is
  // the innermost open one, so growing it can move finished children but not an open container.
  struct Frame {
    J* node;
    bool object;
  };

  // Text for one byte in single quotes. The two quote characters are handled first, because the
  // rest borrows text::quote and swaps its outer quotes for single ones.
  static std::string quoteChar(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string rune;
    text::appendRune(rune, c);  // a byte names the rune of its value
    std::string q = text::quote(rune);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }
  static std::string syntaxError(char c, std::string_view context) {
    return "invalid character " + quoteChar(c) + " " + std::string(context);
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }

  // Reads one value, iteratively so deep nesting cannot exhaust the stack.
  Status readValueTree(J& root) {
    // slot is where the next value goes; stack holds the containers still open. For `[1,[2]]` the
    // outer loop opens the array and reads 1, the inner loop takes the comma and makes a new slot,
    // the outer loop opens the second array there and reads 2, and the inner loop then closes both
    // arrays and returns.
    std::vector<Frame> stack;
    J* slot = &root;
    for (;;) {
      // Start of a value, white space skipped.
      if (atEnd()) return fail(std::string(kEndOfInput));
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        // The stack counts the containers already open, so the 10000th nested bracket is accepted
        // and the next one fails.
        if (stack.size() + 1 > kMaxDepth) return fail(syntaxError(c, "exceeded max depth"));
        ++pos_;
        *slot = c == '{' ? J::object() : J::array();
        stack.push_back({slot, c == '{'});
        skipSpace();
        if (atEnd()) return fail(std::string(kEndOfInput));
        const char close = c == '{' ? '}' : ']';
        if (s_[pos_] == close) {
          ++pos_;
          // Falls through to the inner loop, which treats the empty container as a finished value
          // of its parent.
          stack.pop_back();  // empty: complete at once
        } else if (c == '{') {
          TRY(beginMember(stack.back(), slot));
          continue;
        } else {
          slot = appendElement(stack.back());
          continue;
        }
      } else if (auto st = readScalar(*slot); !st) {
        return st;
      }
      // After a complete value: close containers or move to the next slot.
      for (;;) {
        // The root is complete. The cursor stays just past it, which lets read() look for trailing
        // text.
        if (stack.empty()) return {};
        skipSpace();
        if (atEnd()) return fail(std::string(kEndOfInput));
        Frame& top = stack.back();
        const char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          skipSpace();
          if (top.object) {
            TRY(beginMember(top, slot));
          } else {
            if (atEnd()) return fail(std::string(kEndOfInput));
            // The slot exists before its value is seen, so in `[1,]` the closing bracket is read
            // as the start of a value and rejected by readScalar.
            slot = appendElement(top);
          }
          // Leaves only the inner loop; the outer one then reads the value for the new slot.
          break;
        }
        if (d == (top.object ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          continue;
        }
        return fail(
            syntaxError(d, top.object ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // Adds a null placeholder and returns its address. The next push_back on the same array may move
  // it, so the address serves only until this element is complete.
  J* appendElement(Frame& f) {
    f.node->push_back(nullptr);
    return &f.node->back();
  }

  // Reads `"key" :` and points slot at the member's value.
  Status beginMember(Frame& f, J*& slot) {
    if (atEnd()) return fail(std::string(kEndOfInput));
    if (s_[pos_] != '"')
      return fail(syntaxError(s_[pos_], "looking for beginning of object key string"));
    std::string key;
    TRY(readString(key));
    skipSpace();
    if (atEnd()) return fail(std::string(kEndOfInput));
    if (s_[pos_] != ':') return fail(syntaxError(s_[pos_], "after object key"));
    ++pos_;
    skipSpace();
    if (atEnd()) return fail(std::string(kEndOfInput));
    // Finds or creates the member. In an ordered_json a repeated key keeps its first position:
    // `{"a":1,"b":2,"a":3}` becomes `{"a":3,"b":2}`.
    J& member = (*f.node)[key];
    member = nullptr;  // a repeated key starts afresh
    slot = &member;
    return {};
  }

  Status readScalar(J& out) {
    const char c = s_[pos_];
    if (c == '"') {
      std::string v;
      TRY(readString(v));
      out = std::move(v);
      return {};
    }
    // The first byte alone picks the reader. Forms such as `+1` or `.5` match no case and fail
    // below.
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber(out);
    if (c == 't') return readLiteral("true", out, J(true));
    if (c == 'f') return readLiteral("false", out, J(false));
    if (c == 'n') return readLiteral("null", out, J(nullptr));
    return fail(syntaxError(c, "looking for beginning of value"));
  }

  Status readLiteral(std::string_view word, J& out, J value) {
    // Compares byte by byte so that the error can name the first mismatch: `trux` stops at 'x'
    // with "expecting 'e'". What follows the word is left to the caller, so `truex` fails there.
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return fail(std::string(kEndOfInput));
      if (s_[pos_] != word[i]) {
        return fail(syntaxError(s_[pos_], "in literal " + std::string(word) + " (expecting '" +
                                              std::string(1, word[i]) + "')"));
      }
    }
    out = std::move(value);
    return {};
  }

  Status readNumber(J& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return !atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    bool isFloat = false;
    if (s_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return fail(std::string(kEndOfInput));
      if (!digit()) return fail(syntaxError(s_[pos_], "in numeric literal"));
    }
    // A leading zero ends the integer part, so `012` is read as 0 and the caller rejects the '1'.
    // Reading s_[pos_] is in range, because a digit has been seen at this position.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!atEnd() && s_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      if (atEnd()) return fail(std::string(kEndOfInput));
      if (!digit()) return fail(syntaxError(s_[pos_], "after decimal point in numeric literal"));
      while (digit()) ++pos_;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      isFloat = true;
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd()) return fail(std::string(kEndOfInput));
      if (!digit()) return fail(syntaxError(s_[pos_], "in exponent of numeric literal"));
      while (digit()) ++pos_;
    }
    const std::string_view tok = s_.substr(start, pos_ - start);
    const char* first = tok.data();
    const char* last = tok.data() + tok.size();
    // A fraction or exponent makes a double even when the value is whole, as in `1.0`.
    // 18446744073709551615 still fits uint64, while 18446744073709551616 is out of range there and
    // goes on to the double conversion.
    if (!isFloat) {
      // Integers stay exact: negative ones as int64, others as uint64, as
      // nlohmann's own reader does; only what fits neither becomes a double.
      if (tok[0] == '-') {
        std::int64_t i;
        if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
          out = i;
          return {};
        }
      } else {
        std::uint64_t u;
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
          out = u;
          return {};
        }
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; only overflow fails.
      d = std::strtod(std::string(tok).c_str(), nullptr);
      if (std::isinf(d)) {
        // Reported only once the whole text is known to be well formed.
        if (unrepresentable_.empty())
          unrepresentable_ = "json: cannot unmarshal number " + std::string(tok) +
                             " into Go value of type float64";
        // A placeholder that lets parsing go on; read() does not return the tree once
        // unrepresentable_ is set.
        out = nullptr;
        return {};
      }
    }
    out = d;
    return {};
  }

  // Value of the four hex digits at `at`, or -1 if the text is too short or one is not a hex
  // digit. `00e9` gives 14 * 16 + 9 = 233.
  static int hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = s[i];
      int h;
      if (c >= '0' && c <= '9')
        h = c - '0';
      else if (c >= 'a' && c <= 'f')
        h = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        h = c - 'A' + 10;
      else
        return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // At the opening quote; leaves pos_ after the closing one.
  Status readString(std::string& out) {
    // Appends to out without clearing it, so callers pass an empty string.
    ++pos_;
    for (;;) {
      if (atEnd()) return fail(std::string(kEndOfInput));
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw control characters are refused; a line break or tab inside a string has to be written
      // as an escape.
      if (c < 0x20) return fail(syntaxError(s_[pos_], "in string literal"));
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return fail(std::string(kEndOfInput));
        const char e = s_[pos_];
        // The simple escapes continue with the next character of the string. Only 'u' breaks out
        // of the switch, to the code that reads the hex digits.
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out.push_back(e);
            ++pos_;
            continue;
          case 'b':
            out.push_back('\b');
            ++pos_;
            continue;
          case 'f':
            out.push_back('\f');
            ++pos_;
            continue;
          case 'n':
            out.push_back('\n');
            ++pos_;
            continue;
          case 'r':
            out.push_back('\r');
            ++pos_;
            continue;
          case 't':
            out.push_back('\t');
            ++pos_;
            continue;
          case 'u':
            break;
          default:
            return fail(syntaxError(e, "in string escape code"));
        }
        ++pos_;
        for (int k = 0; k < 4; ++k, ++pos_) {
          if (atEnd()) return fail(std::string(kEndOfInput));
          if (!std::isxdigit(static_cast<unsigned char>(s_[pos_])))
            return fail(syntaxError(s_[pos_], "in \\u hexadecimal character escape"));
        }
        // The loop above has checked the four digits and moved past them, so hex4 cannot return -1
        // here.
        char32_t r = static_cast<char32_t>(hex4(s_, pos_ - 4));
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate pairs only with an escaped low one that follows.
          int r2 = -1;
          // Only looks ahead, without moving the cursor. Six bytes are needed for a backslash, 'u'
          // and four digits; if they are missing or malformed, r2 stays outside the low surrogate
          // range.
          if (r < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u')
            r2 = hex4(s_, pos_ + 2);
          if (r2 >= 0xDC00 && r2 < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(r2 - 0xDC00);
            pos_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        text::appendRune(out, r);
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const text::Rune d = text::decodeRune(s_, pos_);
      // ASCII was handled above, so a size of 1 here means a byte that starts no valid sequence.
      // It is replaced and skipped alone, and decoding resumes at the next byte.
      if (d.size == 1) {
        text::appendRune(out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, d.size));
      }
      pos_ += d.size;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Keeps the first such error; later ones do not overwrite it.
  std::string unrepresentable_;  // first number too large for a double
};

template <class J>
std::string toJsonImpl(const J& v, const std::string* indent) {
  std::string out;
  encode(out, v, indent, 0);
  return out;
}

}  // namespace

std::string toJson(const nlohmann::json& v) { return toJsonImpl(v, nullptr); }
std::string toJson(const nlohmann::ordered_json& v) { return toJsonImpl(v, nullptr); }
// The pointer, not the string's content, switches indentation on, so an empty indent still puts
// each item on its own line.
std::string toJsonIndent(const nlohmann::json& v, const std::string& indent) {
  return toJsonImpl(v, &indent);
}
std::string toJsonIndent(const nlohmann::ordered_json& v, const std::string& indent) {
  return toJsonImpl(v, &indent);
}

// The Reader is a temporary that views text; the result owns its data, so nothing refers to text
// after the return.
Result<nlohmann::json> parseJson(const std::string& text) {
  return Reader<nlohmann::json>(text).read(true);
}
Result<nlohmann::ordered_json> parseOrderedJson(const std::string& text) {
  return Reader<nlohmann::ordered_json>(text).read(true);
}
// Text after the first value is not examined, so `{} x` succeeds here and fails in parseJson.
Result<nlohmann::json> parseFirstJson(const std::string& text) {
  return Reader<nlohmann::json>(text).read(false);
}
Result<nlohmann::ordered_json> parseFirstOrderedJson(const std::string& text) {
  return Reader<nlohmann::ordered_json>(text).read(false);
}

const char* jsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Signed, unsigned and floating-point values share this one name.
    default:
      return "number";
  }
}

// target is inserted as given. A string value with target "Go value" and type "int" yields "json:
// cannot unmarshal string into Go value of type int".
Error unmarshalTypeError(const nlohmann::json& v, const std::string& target,
                         const std::string& type) {
  return Error("json: cannot unmarshal " + std::string(jsonKind(v)) + " into " + target +
               " of type " + type);
}

}  // namespace tolvex
