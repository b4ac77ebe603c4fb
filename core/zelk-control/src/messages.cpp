/*
 * Reads and writes the request and reply messages as JSON objects tagged by a `cmd` or `reply`
 * member. json::Reader parses the text and extracts the tag, and Decoder then turns the remaining
 * member tree into the message struct, giving each failure a byte offset. Reader::finish rejects
 * text after the value only after the members have decoded. Writing uses ObjectWriter to emit
 * compact objects with members in a fixed order and nulls for absent optional values. The tag name
 * arrays double as index tables for the Request and Reply alternatives in both directions.
 */
#include "zelk/control/messages.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "json_reader.hpp"

namespace zelk::control {
namespace {

using json::Member;
using json::Node;
template <class T>
using Read = std::expected<T, ReadError>;

// The order must match the alternatives of Request. write_request indexes this by request.index(),
// and read_request maps the tag's position back to an alternative by the same number.
constexpr std::array<std::string_view, 6> kCommands{"status", "start_pairing", "cancel_pairing",
                                                    "unpair", "set_password",  "disconnect"};
// The order must match the alternatives of Reply, for the same reason as kCommands in write_reply
// and read_reply.
constexpr std::array<std::string_view, 4> kReplies{"status", "code", "done", "error"};
// Index 0 stands for EventKind::Paired and index 1 for EventKind::Alert, both in kind() and when
// events are written.
constexpr std::array<std::string_view, 2> kEventKinds{"paired", "alert"};

// Used by invalid_type to choose between a node's begin and end offset.
bool compound(const Node& n) { return n.kind == Node::Kind::Array || n.kind == Node::Kind::Object; }

// Turns the members of a read object into the message types. A failure is
// placed where a streaming reader would have stopped: after a scalar, before
// an object or array, after the object that lacks a member.
class Decoder {
 public:
  // Holds only a reference, so the Reader must outlive the Decoder; it turns each offset into a
  // line and column.
  explicit Decoder(const json::Reader& reader) : reader_(reader) {}

  // For "key":5 this gives "invalid type: integer `5`, expected a string", placed after the 5.
  ReadError invalid_type(const Node& n, std::string_view expected) const {
    return reader_.error_at(fmt::format("invalid type: {}, expected {}", json::describe(n), expected),
                            compound(n) ? n.begin : n.end);
  }
  ReadError invalid_value(const Node& n, std::string_view expected) const {
    // Used when the type fits but the value does not, such as a negative or out-of-range integer.
    // It is always placed after the value.
    return reader_.error_at(fmt::format("invalid value: {}, expected {}", json::describe(n), expected), n.end);
  }
  ReadError missing(const Node& object, std::string_view name) const {
    // Uses the object's end offset, so the error points after the closing brace of the object that
    // lacks the member.
    return reader_.error_at(fmt::format("missing field `{}`", name), object.end);
  }

  Read<std::string> string(const Node& n) const {
    if (n.kind != Node::Kind::String) return std::unexpected(invalid_type(n, "a string"));
    return n.text;
  }

  Read<bool> boolean(const Node& n) const {
    if (n.kind != Node::Kind::Bool) return std::unexpected(invalid_type(n, "a boolean"));
    return n.boolean;
  }

  template <class T>
  Read<T> integer(const Node& n, std::string_view name) const {
    // A fraction or exponent fails as a type error before any conversion, so 1.5 and 1e3 are never
    // truncated into an integer.
    if (n.kind != Node::Kind::Number || !n.integral) return std::unexpected(invalid_type(n, name));
    // std::from_chars rejects a minus sign for unsigned types, so "-0" is rewritten to "0" to read
    // as zero for u64, as it already does for i64.
    std::string_view digits = n.text == "-0" ? std::string_view("0") : std::string_view(n.text);
    T v{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // An out-of-range value (result_out_of_range) and a minus sign for u64 (invalid_argument) both
    // end here. For example, seq -1 or 18446744073709551616 fails with "expected u64".
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return std::unexpected(invalid_value(n, name));
    }
    return v;
  }
  Read<std::int64_t> i64(const Node& n) const { return integer<std::int64_t>(n, "i64"); }
  Read<std::uint64_t> u64(const Node& n) const { return integer<std::uint64_t>(n, "u64"); }

  Read<EventKind> kind(const Node& n) const {
    std::string_view name;
    if (n.kind == Node::Kind::String) {
      name = n.text;
    } else if (n.kind == Node::Kind::Object) {
      // The other form of a unit variant: {"paired": null}.
      if (n.members.size() != 1) {
        // Any other member count, zero included, fails at the object's first byte.
        return std::unexpected(reader_.error_at("invalid value: map, expected map with a single key", n.begin));
      }
      const Node& value = n.members[0].value;
      // The one member's value must be null, so {"paired":1} fails as a type error at the 1.
      if (value.kind != Node::Kind::Null) return std::unexpected(invalid_type(value, "unit"));
      name = n.members[0].key;
    } else {
      return std::unexpected(invalid_type(n, "string or map"));
    }
    if (name == kEventKinds[0]) return EventKind::Paired;
    if (name == kEventKinds[1]) return EventKind::Alert;
    // Names compare exactly, so "Paired" is an unknown variant. The error points after the string
    // or the object.
    return std::unexpected(reader_.error_at(
        fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, kEventKinds[0], kEventKinds[1]), n.end));
  }

  template <class F>
  auto optional(const Node& n, F read) const -> Read<std::optional<typename std::invoke_result_t<F, const Node&>::value_type>> {
    // Null becomes an empty optional without calling read, so read only ever sees non-null nodes.
    if (n.kind == Node::Kind::Null) return std::nullopt;
    auto v = read(n);
    if (!v) return std::unexpected(v.error());
    return std::move(*v);
  }

  template <class F>
  auto sequence(const Node& n, F read) const -> Read<std::vector<typename std::invoke_result_t<F, const Node&>::value_type>> {
    std::vector<typename std::invoke_result_t<F, const Node&>::value_type> out;
    // Items are read in order and the first failure is returned as it stands. An empty array
    // yields an empty vector.
    if (n.kind != Node::Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
    for (const Node& item : n.items) {
      auto v = read(item);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  // Reads one known member into its slot; a second occurrence or a value of
  // the wrong type fails.
  template <class T, class F>
  std::optional<ReadError> take(const Member& m, std::optional<T>& slot, F read) const {
    // A filled slot means the key was already met. The error sits right after the repeated key,
    // e.g. column 47 for the second "password" in
    // {"cmd":"set_password","password":"a","password":"b"}.
    if (slot) return reader_.error_at(fmt::format("duplicate field `{}`", m.key), m.after_key);
    auto v = read(m.value);
    if (!v) return v.error();
    slot = std::move(*v);
    return std::nullopt;
  }

  // Each of these returns a lambda that captures this, so none may outlive the Decoder.
  auto as_string() const { return [this](const Node& n) { return string(n); }; }
  auto as_bool() const { return [this](const Node& n) { return boolean(n); }; }
  auto as_i64() const { return [this](const Node& n) { return i64(n); }; }
  auto as_u64() const { return [this](const Node& n) { return u64(n); }; }
  template <class F>
  auto or_null(F read) const {
    // Captures read by value, so the wrapped reader stays valid after or_null returns.
    return [this, read](const Node& n) { return optional(n, read); };
  }

  Read<Code> code(const Node& n) const {
    if (n.kind != Node::Kind::Object) return std::unexpected(invalid_type(n, "struct Code"));
    std::optional<std::string> code;
    std::optional<std::int64_t> expires_at;
    // Members are checked in text order, so a bad member fails before any required one is found
    // missing. Keys not listed here are skipped.
    for (const Member& m : n.members) {
      std::optional<ReadError> e;
      if (m.key == "code") e = take(m, code, as_string());
      else if (m.key == "expires_at") e = take(m, expires_at, as_i64());
      if (e) return std::unexpected(std::move(*e));
    }
    // Missing members are reported in a fixed order, code before expires_at, whatever the text
    // order.
    if (!code) return std::unexpected(missing(n, "code"));
    if (!expires_at) return std::unexpected(missing(n, "expires_at"));
    return Code{std::move(*code), *expires_at};
  }

  Read<Device> device(const Node& n) const {
    if (n.kind != Node::Kind::Object) return std::unexpected(invalid_type(n, "struct Device"));
    std::optional<std::string> key, name;
    std::optional<std::int64_t> paired_at;
    // The outer optional records whether last_seen appeared, for duplicate detection, and the
    // inner one holds null or a time. Absent and null both end as no value.
    std::optional<std::optional<std::int64_t>> last_seen;
    for (const Member& m : n.members) {
      std::optional<ReadError> e;
      if (m.key == "key") e = take(m, key, as_string());
      else if (m.key == "name") e = take(m, name, as_string());
      else if (m.key == "paired_at") e = take(m, paired_at, as_i64());
      else if (m.key == "last_seen") e = take(m, last_seen, or_null(as_i64()));
      if (e) return std::unexpected(std::move(*e));
    }
    if (!key) return std::unexpected(missing(n, "key"));
    if (!name) return std::unexpected(missing(n, "name"));
    if (!paired_at) return std::unexpected(missing(n, "paired_at"));
    return Device{std::move(*key), std::move(*name), *paired_at, last_seen.value_or(std::nullopt)};
  }

  Read<Event> event(const Node& n) const {
    if (n.kind != Node::Kind::Object) return std::unexpected(invalid_type(n, "struct Event"));
    std::optional<std::uint64_t> seq;
    std::optional<EventKind> kind_of;
    std::optional<std::string> text;
    for (const Member& m : n.members) {
      std::optional<ReadError> e;
      if (m.key == "seq") e = take(m, seq, as_u64());
      else if (m.key == "kind") e = take(m, kind_of, [this](const Node& v) { return kind(v); });
      else if (m.key == "text") e = take(m, text, as_string());
      if (e) return std::unexpected(std::move(*e));
    }
    if (!seq) return std::unexpected(missing(n, "seq"));
    if (!kind_of) return std::unexpected(missing(n, "kind"));
    if (!text) return std::unexpected(missing(n, "text"));
    return Event{*seq, *kind_of, std::move(*text)};
  }

  // Gets the tagged object itself, whose tag member the reader already removed, so no kind check
  // is needed. connected and pairing may be absent or null, and the other six members are
  // required.
  Read<Status> status(const Node& n) const {
    std::optional<std::string> version, device_id, public_key;
    std::optional<bool> online;
    std::optional<std::optional<std::string>> connected;
    std::optional<std::optional<Code>> pairing;
    std::optional<std::vector<Device>> paired;
    std::optional<std::vector<Event>> events;
    // Named once so that or_null can wrap it the same way as the scalar readers.
    auto as_code = [this](const Node& v) { return code(v); };
    for (const Member& m : n.members) {
      std::optional<ReadError> e;
      if (m.key == "version") e = take(m, version, as_string());
      else if (m.key == "device_id") e = take(m, device_id, as_string());
      else if (m.key == "public_key") e = take(m, public_key, as_string());
      else if (m.key == "online") e = take(m, online, as_bool());
      else if (m.key == "connected") e = take(m, connected, or_null(as_string()));
      else if (m.key == "pairing") e = take(m, pairing, or_null(as_code));
      else if (m.key == "paired") {
        // The sequence stops at the first bad device, whose error carries that device's own
        // position.
        e = take(m, paired, [this](const Node& v) { return sequence(v, [this](const Node& d) { return device(d); }); });
      } else if (m.key == "events") {
        e = take(m, events, [this](const Node& v) { return sequence(v, [this](const Node& d) { return event(d); }); });
      }
      if (e) return std::unexpected(std::move(*e));
    }
    if (!version) return std::unexpected(missing(n, "version"));
    if (!device_id) return std::unexpected(missing(n, "device_id"));
    if (!public_key) return std::unexpected(missing(n, "public_key"));
    if (!online) return std::unexpected(missing(n, "online"));
    if (!paired) return std::unexpected(missing(n, "paired"));
    if (!events) return std::unexpected(missing(n, "events"));
    return Status{std::move(*version),
                  std::move(*device_id),
                  std::move(*public_key),
                  *online,
                  connected.value_or(std::nullopt),
                  pairing.value_or(std::nullopt),
                  std::move(*paired),
                  std::move(*events)};
  }

  // The one member of a struct variant.
  template <class F>
  auto single(const Node& n, std::string_view name, F read) const
      -> Read<typename std::invoke_result_t<F, const Node&>::value_type> {
    // Members with other names are skipped, so extra members of a struct variant are ignored. A
    // repeated `name` still fails as a duplicate.
    std::optional<typename std::invoke_result_t<F, const Node&>::value_type> slot;
    for (const Member& m : n.members) {
      if (m.key != name) continue;
      if (auto e = take(m, slot, read)) return std::unexpected(std::move(*e));
    }
    if (!slot) return std::unexpected(missing(n, name));
    return std::move(*slot);
  }

 private:
  const json::Reader& reader_;
};

// Appends `s` as a JSON string: quote, backslash and control characters
// escaped, everything else (DEL and non-ASCII included) as it is.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

// A compact object written member by member.
class ObjectWriter {
 public:
  // The opening brace is written here and the closing one in the destructor. The output holds a
  // whole object only once the writer goes out of scope, which is why write_request and
  // write_reply scope it.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would write a second closing brace.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Returns the output after the colon, so the caller appends exactly one value there, which may
  // be a nested ObjectWriter or put_array.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    put_string(out_, name);
    out_ += ':';
    return out_;
  }
  void text(std::string_view name, std::string_view value) { put_string(key(name), value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  template <class I>
  void integer(std::string_view name, I value) {
    // Written in decimal, so the full int64 and uint64 ranges read back unchanged.
    key(name) += fmt::format("{}", value);
  }
  void null(std::string_view name) { key(name) += "null"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// An array of records, each written by `put` into its own object.
template <class T, class F>
void put_array(std::string& out, const std::vector<T>& items, F put) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    // Each record closes its brace at the end of its iteration, before the next comma.
    ObjectWriter record(out);
    put(record, items[i]);
  }
  out += ']';
}

void put_code(ObjectWriter& w, const Code& c) {
  w.text("code", c.code);
  w.integer("expires_at", c.expires_at);
}

void put_status(ObjectWriter& w, const Status& s) {
  w.text("version", s.version);
  w.text("device_id", s.device_id);
  w.text("public_key", s.public_key);
  w.boolean("online", s.online);
  // Absent optionals are written as null, so every member always appears and the written form has
  // one shape.
  if (s.connected) w.text("connected", *s.connected);
  else w.null("connected");
  if (s.pairing) {
    // This inner writer closes the pairing object at the end of the block, before key("paired")
    // writes the next comma.
    ObjectWriter code(w.key("pairing"));
    put_code(code, *s.pairing);
  } else {
    w.null("pairing");
  }
  put_array(w.key("paired"), s.paired, [](ObjectWriter& device, const Device& d) {
    device.text("key", d.key);
    device.text("name", d.name);
    device.integer("paired_at", d.paired_at);
    if (d.last_seen) device.integer("last_seen", *d.last_seen);
    else device.null("last_seen");
  });
  put_array(w.key("events"), s.events, [](ObjectWriter& event, const Event& e) {
    event.integer("seq", e.seq);
    // Any kind other than Paired is written as alert.
    event.text("kind", kEventKinds[e.kind == EventKind::Paired ? 0 : 1]);
    event.text("text", e.text);
  });
}

}  // namespace

std::expected<Request, ReadError> read_request(std::string_view text) {
  json::Reader reader(text);
  // An unknown or repeated tag stops the read where it is met, so it is reported even if later
  // text is broken, as with {"cmd":"nope",.
  auto tagged = reader.tagged("cmd", kCommands, "internally tagged enum Request");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  Decoder d(reader);
  Request out;
  switch (tagged->variant) {
    // Variants without a payload ignore any other members, so cancel_pairing with a key still
    // reads.
    case 0: out = StatusRequest{}; break;
    case 1: out = StartPairingRequest{}; break;
    case 2: out = CancelPairingRequest{}; break;
    case 3: {
      auto key = d.single(tagged->object, "key", d.as_string());
      if (!key) return std::unexpected(std::move(key.error()));
      out = UnpairRequest{std::move(*key)};
      break;
    }
    case 4: {
      auto password = d.single(tagged->object, "password", d.as_string());
      if (!password) return std::unexpected(std::move(password.error()));
      out = SetPasswordRequest{std::move(*password)};
      break;
    }
    // Variant 5, disconnect.
    default: out = DisconnectRequest{}; break;
  }
  // Checked only after decoding, so a member error wins over trailing text: {"cmd":"unpair"} x
  // reports the missing key.
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

std::expected<Reply, ReadError> read_reply(std::string_view text) {
  json::Reader reader(text);
  auto tagged = reader.tagged("reply", kReplies, "internally tagged enum Reply");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  Decoder d(reader);
  Read<Reply> out = std::unexpected(ReadError{});
  switch (tagged->variant) {
    case 0: out = d.status(tagged->object); break;
    case 1: out = d.code(tagged->object); break;
    case 2: {
      auto changed = d.single(tagged->object, "changed", d.as_bool());
      if (!changed) return std::unexpected(std::move(changed.error()));
      out = Done{*changed};
      break;
    }
    default: {
      auto message = d.single(tagged->object, "message", d.as_string());
      if (!message) return std::unexpected(std::move(message.error()));
      out = ErrorReply{std::move(*message)};
      break;
    }
  }
  // A status or code decode error returns here, before finish can report trailing text.
  if (!out) return out;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

std::string write_request(const Request& request) {
  std::string out;
  {
    ObjectWriter w(out);
    // The tag is written first, so a request always reads back from its first member.
    w.text("cmd", kCommands[request.index()]);
    // Only unpair and set_password carry a member besides the tag.
    if (auto* unpair = std::get_if<UnpairRequest>(&request)) w.text("key", unpair->key);
    if (auto* set = std::get_if<SetPasswordRequest>(&request)) w.text("password", set->password);
  }
  // The writer was destroyed at the end of the block above, so out already ends with the closing
  // brace.
  return out;
}

std::string write_reply(const Reply& reply) {
  std::string out;
  {
    ObjectWriter w(out);
    // Every alternative writes its tag first, and the Status, Code, Done and ErrorReply members
    // follow in a fixed order.
    w.text("reply", kReplies[reply.index()]);
    if (auto* status = std::get_if<Status>(&reply)) put_status(w, *status);
    if (auto* code = std::get_if<Code>(&reply)) put_code(w, *code);
    if (auto* done = std::get_if<Done>(&reply)) w.boolean("changed", done->changed);
    if (auto* error = std::get_if<ErrorReply>(&reply)) w.text("message", error->message);
  }
  return out;
}

}  // namespace zelk::control
