/*
 * Converts trust records to and from JSON text. Encoding builds an ordered_json tree, so keys
 * appear in insertion order, and dumps it strictly, turning invalid UTF-8 into NotUtf8. Parsing
 * runs nlohmann's SAX parser over a CountingIterator that records the furthest character the lexer
 * has read. TreeBuilder shares that mark and turns the parser's events into a Node tree in which
 * each value knows the offset just past it. The record readers then walk the tree and throw
 * DecodeError with an offset, and with_position turns any syntax or schema failure into a line and
 * column.
 */
#include "trust/trust_file.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelk::core {

namespace {

// ---- Writing ----

nlohmann::ordered_json to_json(const DevRec& d) {
  // ordered_json keeps insertion order, so these assignments fix the order in which keys are
  // written.
  nlohmann::ordered_json j;
  j["pub_key"] = d.pub_key;
  j["name"] = d.name;
  j["paired_at"] = d.paired_at;
  // An absent last_seen is written as an explicit null rather than left out.
  j["last_seen"] = d.last_seen ? nlohmann::ordered_json(*d.last_seen) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const HostRec& h) {
  nlohmann::ordered_json j;
  j["device_id"] = h.device_id;
  j["pub_key"] = h.pub_key;
  j["name"] = h.name;
  j["paired_at"] = h.paired_at;
  return j;
}

nlohmann::ordered_json to_json(const PairRec& p) {
  nlohmann::ordered_json j;
  j["code"] = p.code;
  j["expires_at"] = p.expires_at;
  j["attempts_left"] = p.attempts_left;
  return j;
}

// nlohmann's messages start with "[json.exception.<kind>.<id>] ".
std::string plain_message(std::string_view what) {
  // Only a recognised prefix is stripped: for "[json.exception.<kind>.<id>] text" the result is
  // "text", and any other message is returned unchanged.
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// ---- Reading ----
//
// nlohmann's SAX parser does the lexing and syntax checks; a small tree of
// values with their positions is built from its events and then decoded
// against the records, so that every error can name where it happened.

struct Member;

// One JSON value. kind says which payload field is used, and the other fields keep their defaults.
// Integers are split into Unsigned and Negative so that range checks know the sign without
// casting.
struct Node {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t at = 0;  // offset in the text just past the value
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;  // a pair would need Node complete here (clang insists)
};

struct Member {
  std::string key;
  Node value;
};

// Containers nested deeper than any record can be are kept as empty shells:
// they are type errors or ignored values either way, and this bounds the tree.
constexpr std::size_t kMaxDepth = 3;

// Walks the text and remembers the furthest position the lexer has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  // Only dereferencing moves the shared mark, to one past the character read. The mark therefore
  // reflects what the lexer actually consumed, not where copies of the iterator point.
  const char& operator*() const {
    if (p_ + 1 > *furthest_) *furthest_ = p_ + 1;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++p_;
    return copy;
  }
  // Equality compares positions only, which is all the parser needs to detect the end of the text.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

// Receives the parser's events and builds the Node tree. Every handler returns true so parsing
// continues, except parse_error, whose false makes sax_parse stop and report failure.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const char* begin, const char** furthest) : begin_(begin), furthest_(furthest) {}

  bool null() override { return scalar(make(Node::Kind::Null)); }
  bool boolean(bool v) override {
    auto n = make(Node::Kind::Bool);
    n.boolean = v;
    return scalar(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    // Non-negative values are passed to number_unsigned, so Kind::Negative only ever holds values
    // below zero.
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    auto n = make(Node::Kind::Negative);
    n.i = v;
    return scalar(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    auto n = make(Node::Kind::Unsigned);
    n.u = v;
    return scalar(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    auto n = make(Node::Kind::Float);
    n.f = v;
    return scalar(std::move(n));
  }
  bool string(string_t& v) override {
    auto n = make(Node::Kind::String);
    n.s = std::move(v);
    return scalar(std::move(n));
  }
  bool binary(binary_t&) override { return scalar(make(Node::Kind::Null)); }  // not produced by the JSON lexer

  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys met inside a skipped container are dropped, so pending_key_ always belongs to the next
    // value attached to an open object.
    if (skipping_ == 0) pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = plain_message(ex.what());
    // "parse error at line 1, column 2: <what>": keep <what>, the position is added by the caller.
    if (auto col = error_.find(", column "); col != std::string::npos) {
      if (auto colon = error_.find(": ", col); colon != std::string::npos) error_ = error_.substr(colon + 2);
    }
    error_at_ = position;
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }
  std::size_t error_at() const { return error_at_; }

 private:
  static Node make(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return n;
  }
  // The number of characters the lexer has read so far, which is the offset just past the last
  // character it consumed.
  std::size_t here() const { return static_cast<std::size_t>(*furthest_ - begin_); }

  // A value with no open container becomes the root. Otherwise it is appended to the innermost
  // open container, under pending_key_ when that container is an object. The returned pointer
  // stays valid because only this innermost container grows until it closes.
  Node* attach(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(pending_key_), std::move(n)});
    return &parent.members.back().value;
  }

  bool scalar(Node n) {
    if (skipping_ > 0) return true;
    n.at = here();
    // The lexer reads one character past a number before it knows the number ended.
    bool number = n.kind == Node::Kind::Unsigned || n.kind == Node::Kind::Negative || n.kind == Node::Kind::Float;
    // Example: in "[1,2]" the lexer reads the comma before it can end the 1, so here() is 3.
    // begin_[2] is ',', which is not a number character, so at drops back to 2, just past the
    // digit. A number at the very end of the text has no extra character read, so its offset is
    // kept.
    if (number && n.at > 0 && std::string_view("0123456789+-.eE").find(begin_[n.at - 1]) == std::string_view::npos) {
      --n.at;
    }
    attach(std::move(n));
    return true;
  }

  bool open(Node::Kind kind) {
    // With kMaxDepth 3, a root, a list and a record may be open at once, for example the root
    // object, paired_devices and one DevRec. A container opened below that is attached only as an
    // empty shell, whose at is taken when it opens. skipping_ counts the nesting inside the shell,
    // so scalars, keys and inner containers are dropped until it closes; this bounds the tree
    // however deep the text nests.
    if (skipping_ > 0 || open_.size() >= kMaxDepth) {
      if (skipping_++ == 0) attach(make(kind))->at = here();
      return true;
    }
    open_.push_back(attach(make(kind)));
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // A container's end offset is taken when it closes, after its closing bracket has been read.
    open_.back()->at = here();
    open_.pop_back();
    return true;
  }

  const char* begin_;
  const char** furthest_;
  Node root_;
  std::vector<Node*> open_;  // ancestors of the next value; their vectors do not grow while a child is open
  std::size_t skipping_ = 0;
  std::string pending_key_;
  std::string error_;
  std::size_t error_at_ = 0;
};

struct DecodeError {
  std::string message;
  std::size_t at;
};

// Names a value for error messages. Strings use fmt's debug format, so they appear quoted and
// escaped.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Node::Kind::Negative: return fmt::format("integer `{}`", n.i);
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.f);
    case Node::Kind::String: return fmt::format("string {:?}", n.s);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

[[noreturn]] void invalid_type(const Node& n, std::string_view expected) {
  throw DecodeError{fmt::format("invalid type: {}, expected {}", describe(n), expected), n.at};
}

// Example with the u32 limit: 4294967296 is Unsigned but above the limit, and -1 is Negative, so
// both give "invalid value". 1.5 is Float and gives "invalid type". An integer literal too large
// for 64 bits arrives as a floating-point event, so it is also an invalid type.
std::uint64_t read_uint(const Node& n, std::uint64_t max, std::string_view name) {
  if (n.kind == Node::Kind::Unsigned && n.u <= max) return n.u;
  if (n.kind == Node::Kind::Unsigned || n.kind == Node::Kind::Negative) {
    throw DecodeError{fmt::format("invalid value: {}, expected {}", describe(n), name), n.at};
  }
  invalid_type(n, name);
}

std::uint64_t read_u64(const Node& n) { return read_uint(n, std::numeric_limits<std::uint64_t>::max(), "u64"); }
std::uint32_t read_u32(const Node& n) {
  // The cast cannot truncate, because read_uint has already checked the u32 limit.
  return static_cast<std::uint32_t>(read_uint(n, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::string read_string(const Node& n) {
  if (n.kind != Node::Kind::String) invalid_type(n, "a string");
  return n.s;
}

// The values of a record's fields in key order (null where absent), from its
// object form or its array form. An array needs at least `min_items` values.
template <std::size_t N>
std::array<const Node*, N> record_fields(const Node& n, std::string_view record,
                                         const std::array<std::string_view, N>& keys, std::size_t min_items) {
  // In object form, each known key fills its slot, unknown keys are skipped, and a known key seen
  // twice fails at the offset of its second value. In array form, items fill slots by position and
  // must number between min_items and N. For DevRec that means 3 or 4 items, so last_seen may be
  // left off, though the length message always quotes N. Any other kind is a type error naming the
  // record.
  std::array<const Node*, N> out{};
  if (n.kind == Node::Kind::Object) {
    for (const auto& [key, value] : n.members) {
      auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) continue;
      auto idx = static_cast<std::size_t>(it - keys.begin());
      if (out[idx]) throw DecodeError{fmt::format("duplicate field `{}`", key), value.at};
      out[idx] = &value;
    }
    return out;
  }
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() < min_items) {
      auto what = fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(), record, N);
      throw DecodeError{std::move(what), n.at};
    }
    if (n.items.size() > N) {
      throw DecodeError{fmt::format("invalid length {}, expected fewer elements in array", n.items.size()), n.at};
    }
    for (std::size_t i = 0; i < n.items.size(); ++i) out[i] = &n.items[i];
    return out;
  }
  invalid_type(n, fmt::format("struct {}", record));
}

const Node& required(const Node* field, std::string_view key, const Node& record) {
  // A missing field has no position of its own, so it is reported at the enclosing record's end
  // offset.
  if (!field) throw DecodeError{fmt::format("missing field `{}`", key), record.at};
  return *field;
}

DevRec read_dev(const Node& n) {
  static constexpr std::array<std::string_view, 4> keys{"pub_key", "name", "paired_at", "last_seen"};
  auto f = record_fields(n, "DevRec", keys, 3);
  DevRec d;
  d.pub_key = read_string(required(f[0], keys[0], n));
  d.name = read_string(required(f[1], keys[1], n));
  d.paired_at = read_u64(required(f[2], keys[2], n));
  // A null last_seen and an absent one both leave it empty; any other value must be a u64.
  if (f[3] && f[3]->kind != Node::Kind::Null) d.last_seen = read_u64(*f[3]);
  return d;
}

HostRec read_host(const Node& n) {
  static constexpr std::array<std::string_view, 4> keys{"device_id", "pub_key", "name", "paired_at"};
  auto f = record_fields(n, "HostRec", keys, 4);
  HostRec h;
  h.device_id = read_string(required(f[0], keys[0], n));
  h.pub_key = read_string(required(f[1], keys[1], n));
  h.name = read_string(required(f[2], keys[2], n));
  h.paired_at = read_u64(required(f[3], keys[3], n));
  return h;
}

PairRec read_pair(const Node& n) {
  static constexpr std::array<std::string_view, 3> keys{"code", "expires_at", "attempts_left"};
  auto f = record_fields(n, "PairRec", keys, 3);
  PairRec p;
  p.code = read_string(required(f[0], keys[0], n));
  p.expires_at = read_u64(required(f[1], keys[1], n));
  p.attempts_left = read_u32(required(f[2], keys[2], n));
  return p;
}

template <class Rec>
std::vector<Rec> read_list(const Node& n, Rec (*read)(const Node&)) {
  // The list itself must be an array. A null list is an error here, unlike pairing, which may be
  // null.
  if (n.kind != Node::Kind::Array) invalid_type(n, "a sequence");
  std::vector<Rec> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) out.push_back(read(item));
  return out;
}

FileV1 read_file(const Node& n) {
  static constexpr std::array<std::string_view, 4> keys{"version", "paired_devices", "pinned_hosts", "pairing"};
  // min_items of 0 makes every top-level field optional. Absent fields keep FileV1's defaults, so
  // "{}" and "[2]" both parse.
  auto f = record_fields(n, "FileV1", keys, 0);
  FileV1 file;
  if (f[0]) file.version = read_u32(*f[0]);
  if (f[1]) file.paired_devices = read_list(*f[1], read_dev);
  if (f[2]) file.pinned_hosts = read_list(*f[2], read_host);
  if (f[3] && f[3]->kind != Node::Kind::Null) file.pairing = read_pair(*f[3]);
  return file;
}

std::string with_position(std::string_view message, std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  auto before = text.substr(0, at);
  auto line = 1 + std::count(before.begin(), before.end(), '\n');
  auto last_break = before.rfind('\n');
  auto column = last_break == std::string_view::npos ? at : at - last_break - 1;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace

std::expected<std::string, TrustFileError> encode_trust_file(const FileV1& file) {
  nlohmann::ordered_json root;
  root["version"] = file.version;
  root["paired_devices"] = nlohmann::ordered_json::array();
  for (const auto& d : file.paired_devices) root["paired_devices"].push_back(to_json(d));
  root["pinned_hosts"] = nlohmann::ordered_json::array();
  for (const auto& h : file.pinned_hosts) root["pinned_hosts"].push_back(to_json(h));
  root["pairing"] = file.pairing ? to_json(*file.pairing) : nlohmann::ordered_json(nullptr);
  try {
    // Indents by two spaces and does not escape non-ASCII, so text is written as UTF-8. The strict
    // handler throws on invalid UTF-8, which becomes NotUtf8. dump adds no trailing newline.
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(TrustFileError{TrustFileError::Kind::NotUtf8, plain_message(e.what())});
  }
}

std::expected<FileV1, TrustFileError> parse_trust_file(std::string_view text) {
  // The iterators and the builder share furthest, so the builder can turn the lexer's progress
  // into offsets.
  const char* furthest = text.data();
  TreeBuilder builder(text.data(), &furthest);
  CountingIterator first(text.data(), &furthest);
  CountingIterator last(text.data() + text.size(), &furthest);
  bool ok = false;
  try {
    // sax_parse is strict by default, so any text after the root value is a syntax error.
    ok = nlohmann::json::sax_parse(first, last, &builder);
  } catch (const nlohmann::json::exception& e) {
    // An exception that escapes the parser comes with no offset from the builder, so it is
    // reported at the end of the text.
    return std::unexpected(
        TrustFileError{TrustFileError::Kind::Syntax, with_position(plain_message(e.what()), text, text.size())});
  }
  if (!ok) {
    // When parse_error has stopped the parse, the builder holds the trimmed message and the
    // parser's position.
    return std::unexpected(
        TrustFileError{TrustFileError::Kind::Syntax, with_position(builder.error(), text, builder.error_at())});
  }
  try {
    // Decoding runs only after a complete, valid parse, so a schema error is never reported for
    // text that is not JSON.
    return read_file(builder.root());
  } catch (const DecodeError& e) {
    return std::unexpected(TrustFileError{TrustFileError::Kind::Schema, with_position(e.message, text, e.at)});
  }
}

}  // namespace zelk::core
