#include "json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "zelk/base/utf8.hpp"

namespace zelk::control::json {
namespace {

// Nesting deeper than this is refused rather than read recursively.
constexpr int kMaxDepth = 128;

// Only these four bytes count as space. The end of input (a negative peek) is not, so skipping
// stops there.
bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A string as found values are shown in texts: quoted, with quotes, backslashes and
// control characters escaped.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// A float as it is shown in texts: shortest form, with ".0" when integral.
std::string float_text(std::string_view literal) {
  // A copy is made because a string_view need not be NUL-terminated, while strtod needs a
  // terminated string.
  double v = std::strtod(std::string(literal).c_str(), nullptr);
  std::string s = fmt::format("{}", v);
  // fmt writes the shortest round-trip form: 1.0 prints as "1" and gets ".0" appended, while 2.50
  // prints as "2.5" and is left alone.
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Number:
      // Integers are shown as their literal text, except that "-0" is shown as 0.
      if (node.integral) return fmt::format("integer `{}`", node.text == "-0" ? "0" : node.text);
      return fmt::format("floating point `{}`", float_text(node.text));
    case Node::Kind::String: return "string " + quoted_text(node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

ReadError Reader::error_at(std::string_view message, std::size_t at) const {
  at = std::min(at, text_.size());
  std::string_view before = text_.substr(0, at);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return ReadError{fmt::format("{} at line {} column {}", message, line, at - line_start)};
}

// Reports one past the current byte, as if the byte just peeked at had been consumed; at the end
// it reports the end.
ReadError Reader::peek_error(std::string_view message) const {
  return error_at(message, std::min(text_.size(), pos_ + 1));
}

int Reader::skip_space() {
  while (is_space(peek())) ++pos_;
  return peek();
}

std::expected<void, ReadError> Reader::colon() {
  int c = skip_space();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return std::unexpected(peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`"));
}

// Only an object is read as a record. A leading '[' consumes at most a following ']' before
// failing, while any other value is read whole so the message can describe it.
std::expected<Tagged, ReadError> Reader::tagged(std::string_view tag, std::span<const std::string_view> names,
                                                std::string_view expecting) {
  int c = skip_space();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '{') {
    if (c == '[') {
      // Records written as arrays are not read; an array is no message.
      ++pos_;
      if (skip_space() == ']') ++pos_;
      return std::unexpected(error(fmt::format("invalid type: sequence, expected {}", expecting)));
    }
    auto scalar = value(0);
    if (!scalar) return std::unexpected(scalar.error());
    return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe(*scalar), expecting)));
  }

  Tagged out;
  out.object.kind = Node::Kind::Object;
  out.object.begin = pos_;
  ++pos_;
  // Holds the index in names of the variant the tag member named, once it has been seen.
  std::optional<std::size_t> found;
  // A failure inside the object is placed where the reader stands after it has
  // also skipped the white space (and a closing brace) that follows.
  auto stop = [&](std::string_view message) {
    if (skip_space() == '}') ++pos_;
    return std::unexpected(error(message));
  };
  bool first = true;
  for (;;) {
    c = skip_space();
    if (c == '}') break;
    // After the first member, only ',' or '}' may follow. A comma followed directly by '}' is a
    // trailing comma.
    if (c == ',' && !first) {
      ++pos_;
      c = skip_space();
    } else if (!first) {
      return std::unexpected(peek_error(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`"));
    }
    if (c < 0) return std::unexpected(peek_error(first ? "EOF while parsing an object" : "EOF while parsing a value"));
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
    if (c != '"') return std::unexpected(peek_error("key must be a string"));
    first = false;
    ++pos_;
    auto key = string();
    if (!key) return std::unexpected(key.error());
    // The tag member is not stored in members. It may appear anywhere in the object, but only
    // once.
    if (*key == tag) {
      if (found) return stop(fmt::format("duplicate field `{}`", tag));
      if (auto ok = colon(); !ok) return std::unexpected(ok.error());
      c = skip_space();
      if (c != '"') {
        if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
        // An array or object as the tag's value is not read. A scalar is read so that it can be
        // described, for example {"reply":1} gives "invalid type: integer `1`, expected variant
        // identifier".
        if (c == '[' || c == '{') {
          return std::unexpected(
              error(fmt::format("invalid type: {}, expected variant identifier", c == '[' ? "sequence" : "map")));
        }
        auto found_value = value(1);
        if (!found_value) return std::unexpected(found_value.error());
        return std::unexpected(
            error(fmt::format("invalid type: {}, expected variant identifier", describe(*found_value))));
      }
      ++pos_;
      auto name = string();
      if (!name) return std::unexpected(name.error());
      auto it = std::find(names.begin(), names.end(), *name);
      if (it == names.end()) {
        // One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`,
        // `c`". An empty list gives an empty text.
        std::string expected;
        for (std::size_t i = 0; i < names.size(); ++i) {
          expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
        }
        if (names.size() == 2) expected = fmt::format("`{}` or `{}`", names[0], names[1]);
        else if (names.size() > 2) expected = "one of " + expected;
        return std::unexpected(error(fmt::format("unknown variant `{}`, expected {}", *name, expected)));
      }
      found = static_cast<std::size_t>(it - names.begin());
      continue;
    }
    Member m;
    m.key = std::move(*key);
    skip_space();
    // Records the offset right after the key and any white space, where the colon is expected.
    m.after_key = pos_;
    if (auto ok = colon(); !ok) return std::unexpected(ok.error());
    auto v = value(1);
    if (!v) return std::unexpected(v.error());
    m.value = std::move(*v);
    out.object.members.push_back(std::move(m));
  }
  ++pos_;
  out.object.end = pos_;
  // The missing tag is reported only after the closing brace has been consumed. {"cmd":"status"}
  // read as a reply therefore fails at column 16, its full length.
  if (!found) return std::unexpected(error(fmt::format("missing field `{}`", tag)));
  out.variant = *found;
  return out;
}

// Any byte other than white space after the value fails, one column past its offset.
std::expected<void, ReadError> Reader::finish() {
  if (skip_space() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// depth counts the arrays and objects that enclose this value; tagged passes 1 for its members'
// values.
std::expected<Node, ReadError> Reader::value(int depth) {
  int c = skip_space();
  Node node;
  node.begin = pos_;
  switch (c) {
    case -1: return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      ++pos_;
      if (auto ok = ident("ull"); !ok) return std::unexpected(ok.error());
      node.kind = Node::Kind::Null;
      break;
    case 't':
    case 'f':
      ++pos_;
      if (auto ok = ident(c == 't' ? "rue" : "alse"); !ok) return std::unexpected(ok.error());
      node.kind = Node::Kind::Bool;
      node.boolean = c == 't';
      break;
    case '"': {
      ++pos_;
      auto s = string();
      if (!s) return std::unexpected(s.error());
      node.kind = Node::Kind::String;
      node.text = std::move(*s);
      break;
    }
    case '[':
    case '{': {
      // Starting from value(0), depths 0 through 126 are accepted, so 127 nested containers are
      // read and the 128th opening bracket fails.
      if (depth + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      ++pos_;
      bool object = c == '{';
      node.kind = object ? Node::Kind::Object : Node::Kind::Array;
      char close = object ? '}' : ']';
      std::string_view eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
      bool first = true;
      for (;;) {
        int d = skip_space();
        if (d == close) break;
        if (d == ',' && !first) {
          ++pos_;
          d = skip_space();
        } else if (!first) {
          // The rules are the same as in tagged. Duplicate keys are not checked here: every member
          // is kept, in order.
          return std::unexpected(peek_error(d < 0 ? eof : (object ? "expected `,` or `}`" : "expected `,` or `]`")));
        }
        if (d < 0) return std::unexpected(peek_error(first ? eof : "EOF while parsing a value"));
        if (d == close) return std::unexpected(peek_error("trailing comma"));
        first = false;
        if (!object) {
          auto item = value(depth + 1);
          if (!item) return std::unexpected(item.error());
          node.items.push_back(std::move(*item));
          continue;
        }
        if (d != '"') return std::unexpected(peek_error("key must be a string"));
        ++pos_;
        auto key = string();
        if (!key) return std::unexpected(key.error());
        Member m;
        m.key = std::move(*key);
        skip_space();
        m.after_key = pos_;
        if (auto ok = colon(); !ok) return std::unexpected(ok.error());
        auto v = value(depth + 1);
        if (!v) return std::unexpected(v.error());
        m.value = std::move(*v);
        node.members.push_back(std::move(m));
      }
      ++pos_;
      break;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = number();
        if (!n) return std::unexpected(n.error());
        node = std::move(*n);
        break;
      }
      // Any other first byte, such as a letter or '+', cannot start a value.
      return std::unexpected(peek_error("expected value"));
  }
  node.end = pos_;
  return node;
}

std::expected<void, ReadError> Reader::ident(std::string_view rest) {
  for (char want : rest) {
    if (peek() < 0) return std::unexpected(error("EOF while parsing a value"));
    // pos_ moves past the mismatched byte before the error is built.
    if (text_[pos_++] != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Accepts an optional '-', then a lone 0 or a run of digits, then an optional fraction and
// exponent. Either of those marks the number as not integral. The literal text is kept as it
// stands, and integers are not range-checked here.
std::expected<Node, ReadError> Reader::number() {
  Node node;
  node.kind = Node::Kind::Number;
  node.begin = pos_;
  node.integral = true;
  if (peek() == '-') ++pos_;
  auto digit = [&] { return peek() >= '0' && peek() <= '9'; };
  if (peek() < 0) return std::unexpected(error("EOF while parsing a value"));
  if (peek() == '0') {
    ++pos_;
    // A leading zero followed by a digit, as in "01", is refused.
    if (digit()) return std::unexpected(peek_error("invalid number"));
  } else if (digit()) {
    while (digit()) ++pos_;
  } else {
    // A '-' followed by a non-digit consumes that byte before failing.
    ++pos_;
    return std::unexpected(error("invalid number"));
  }
  if (peek() == '.') {
    node.integral = false;
    ++pos_;
    // "1." at the end of input gives EOF, while "1.x" gives invalid number.
    if (!digit()) return std::unexpected(peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number"));
    while (digit()) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    node.integral = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (peek() < 0) return std::unexpected(error("EOF while parsing a value"));
    if (!digit()) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (digit()) ++pos_;
  }
  node.text = std::string(text_.substr(node.begin, pos_ - node.begin));
  // "1e999" becomes infinite and is refused. A value that underflows comes back from strtod as a
  // finite number and is accepted.
  if (!node.integral && std::isinf(std::strtod(node.text.c_str(), nullptr))) {
    return std::unexpected(error("number out of range"));
  }
  node.end = pos_;
  return node;
}

// Called just after the opening quote. It returns the decoded text and leaves pos_ after the
// closing quote.
std::expected<std::string, ReadError> Reader::string() {
  std::string out;
  bool valid = true;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      // A bad UTF-8 byte is reported only once the string has closed properly, so an unterminated
      // string still reports EOF.
      if (!valid) return std::unexpected(error("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (auto ok = escape(out); !ok) return std::unexpected(ok.error());
      continue;
    }
    // Raw bytes below 0x20 must be escaped inside a string.
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // A byte that starts no well-formed sequence is kept alone; the string
    // is refused at its end.
    const auto cp = decode_utf8(text_, pos_);
    if (!cp) valid = false;
    // A byte that starts no valid sequence is copied by itself, and reading continues with the
    // next byte.
    const std::size_t n = cp ? cp->length : 1;
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

std::expected<unsigned, ReadError> Reader::hex4() {
  // With fewer than four bytes left, the reader jumps to the end and reports EOF.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, v, 16);
  bool ok = ec == std::errc() && end == text_.data() + pos_ + 4 &&
            std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                        text_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4),
                        [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; });
  // All four bytes must be hex digits. pos_ moves past them even when they are not, so the error
  // lands after them.
  pos_ += 4;
  if (!ok) return std::unexpected(error("invalid escape"));
  return v;
}

// Called just after the backslash. It appends the decoded character to out.
std::expected<void, ReadError> Reader::escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
  char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto first = hex4();
  if (!first) return std::unexpected(first.error());
  unsigned n = *first;
  // A value in DC00–DFFF is refused when it does not follow a D800–DBFF escape.
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (text_[pos_++] != want) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto second = hex4();
  if (!second) return std::unexpected(second.error());
  if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  append_utf8(out, (((n - 0xD800) << 10) | (*second - 0xDC00)) + 0x10000);
  return {};
}

}  // namespace zelk::control::json
