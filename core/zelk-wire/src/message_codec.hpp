/*
 * Describes each message type once, as a tuple of field and oneof descriptors in its Schema
 * specialization, and drives size, encode, merge-decode and debug printing from that tuple with
 * fold expressions over the descriptors. encode() reserves encoded_size() and then calls
 * encode_fields(), which asks each descriptor to write its part. Nested messages go through
 * write_record, which sizes the sub-message again for its length prefix, so a descriptor's size()
 * and encode() must always agree. decode() runs merge() over the whole buffer: each key goes to
 * the first descriptor whose handles() matches, or is skipped, and errors are tagged with schema
 * and field names on the way out.
 */
#pragma once
// The table-driven message codec: every protobuf message of the system is
// described once, as its own Schema<T> listing its fields (number,
// schema name, member pointer; the wire kind follows from the member's type),
// and these templates encode, size, decode and print any described message.
//
//   template <> struct Schema<Endpoint> {
//     static constexpr std::string_view name = "Endpoint";
//     static constexpr auto fields = std::tuple{
//         field(1, "ip", &Endpoint::ip),
//         field(2, "port", &Endpoint::port)};
//   };
//
// Member types: bool, int32, uint32, int64, uint64, double, std::string (UTF-8
// checked), Bytes, std::optional<Msg> (presence kept), std::vector<Msg>
// (repeated), and std::variant oneofs described with oneof(...), whose cases
// are sub-messages (member<T>) or one bare scalar (scalar_member).
//
// Encoding: ascending field order, default scalars/strings/bytes left out, set
// optionals and oneof members always written, int32 sign-extended to 64 bits.
// Decoding merges: last scalar wins, optional and same-member oneof merge,
// another oneof member replaces, repeated appends, unknown fields are skipped
// at every level, nesting limited to kNestingBudget levels.
//
// Threading: pure functions over values.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/utf8.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::net::wire {

// Only declared: a type becomes a message by specializing this with a name and a fields tuple;
// using an undescribed type fails to compile.
template <class T>
struct Schema;

// Satisfied only where a complete Schema specialization with both members is visible, so nested
// message types must be described before the enclosing type is sized or decoded.
template <class T>
concept Message = requires {
  { Schema<T>::name } -> std::convertible_to<std::string_view>;
  Schema<T>::fields;
};

// Declared ahead because the field descriptors below call these recursively for nested messages
// before their definitions appear.
template <Message T>
std::size_t encoded_size(const T& msg);
template <Message T>
void encode_fields(const T& msg, Writer& w);
template <Message T>
DecodeResult<void> merge(T& msg, Reader& r, std::size_t end, int budget);
template <Message T>
void debug_append(std::string& out, const T& msg);

// The order matters: is_scalar treats everything up to and including Double as a scalar, so a new
// scalar kind belongs before Double and a new non-scalar after it.
enum class FieldKind { Bool, Int32, Uint32, Int64, Uint64, Double, String, Bytes, OptionalMessage, RepeatedMessage };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// Evaluated at compile time; any member type not listed here fails the static_assert in the last
// branch, including optionals or vectors of undescribed types.
template <class M>
consteval FieldKind kind_of() {
  if constexpr (std::same_as<M, bool>) return FieldKind::Bool;
  else if constexpr (std::same_as<M, std::int32_t>) return FieldKind::Int32;
  else if constexpr (std::same_as<M, std::uint32_t>) return FieldKind::Uint32;
  else if constexpr (std::same_as<M, std::int64_t>) return FieldKind::Int64;
  else if constexpr (std::same_as<M, std::uint64_t>) return FieldKind::Uint64;
  else if constexpr (std::same_as<M, double>) return FieldKind::Double;
  else if constexpr (std::same_as<M, std::string>) return FieldKind::String;
  else if constexpr (std::same_as<M, Bytes>) return FieldKind::Bytes;
  else if constexpr (is_optional_v<M>) {
    static_assert(Message<typename M::value_type>, "optional fields hold described messages");
    return FieldKind::OptionalMessage;
  } else {
    static_assert(is_vector_v<M> && Message<typename M::value_type>, "unsupported member type");
    return FieldKind::RepeatedMessage;
  }
}

constexpr bool is_scalar(FieldKind k) { return k <= FieldKind::Double; }

// --- scalars: the value as it travels, shared by plain fields and scalar oneof members

template <class S>
constexpr WireType scalar_wire_type() {
  // Doubles travel as fixed 8-byte values; bool and every integer kind travel as varints.
  return std::same_as<S, double> ? WireType::Fixed64 : WireType::Varint;
}

template <class S>
constexpr std::uint64_t scalar_bits(S v) {
  // Signed values are widened to int64 first, so int32 -1 becomes all 64 bits set and takes ten
  // varint bytes rather than five.
  if constexpr (std::same_as<S, double>) return std::bit_cast<std::uint64_t>(v);
  else if constexpr (std::signed_integral<S>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  else return static_cast<std::uint64_t>(v);
}

template <class S>
constexpr std::size_t scalar_value_size(S v) {
  // A double always costs 8 bytes; otherwise the cost is the varint length of the widened bits,
  // e.g. 300 gives 2.
  if constexpr (std::same_as<S, double>) return 8;
  else return varint_size(scalar_bits(v));
}

template <class S>
void write_scalar_value(Writer& w, S v) {
  if constexpr (std::same_as<S, double>) w.fixed64(scalar_bits(v));
  else w.varint(scalar_bits(v));
}

// bool: any non-zero varint; 32-bit kinds keep the low 32 bits.
template <class S>
DecodeResult<S> read_scalar_value(Reader& r) {
  // Reads the same wire form write_scalar_value produces, so a double round-trips bit for bit, NaN
  // payloads included.
  if constexpr (std::same_as<S, double>) {
    auto bits = r.fixed64();
    if (!bits) return std::unexpected(std::move(bits.error()));
    return std::bit_cast<double>(*bits);
  } else {
    auto v = r.varint();
    if (!v) return std::unexpected(std::move(v.error()));
    // For the 32-bit kinds, 2^32 + 1 arrives as 1, and 0xFFFFFFFF read as int32 gives -1.
    if constexpr (std::same_as<S, bool>) return *v != 0;
    else if constexpr (sizeof(S) == 4) return static_cast<S>(static_cast<std::uint32_t>(*v));
    else return static_cast<S>(*v);
  }
}

// The error carries both the wire type found and the one wanted, as numbers.
inline DecodeResult<void> expect_type(Reader::Key key, WireType want) {
  if (key.type != want) {
    return std::unexpected(DecodeError::wire_type_mismatch(static_cast<unsigned>(key.type), static_cast<unsigned>(want)));
  }
  return {};
}

// Reads a length-delimited sub-message and merges it into msg.
template <Message T>
DecodeResult<void> merge_record(T& msg, Reader& r, int budget) {
  // Each nesting level costs one unit of budget, so a decode started at kNestingBudget refuses
  // sub-messages nested deeper than that.
  if (budget <= 0) return std::unexpected(DecodeError::recursion_limit());
  // The returned end position bounds the nested merge loop, which stops there and refuses to run
  // past it.
  auto end = r.record_end();
  if (!end) return std::unexpected(std::move(end.error()));
  return merge(msg, r, *end, budget - 1);
}

template <Message T>
std::size_t record_size(std::uint32_t number, const T& msg) {
  // len_size counts the length prefix together with the body, e.g. Keepalive{5} under field 3: one
  // key byte plus a two-byte body behind a one-byte prefix, four bytes, "1a 02 08 05".
  return key_size(number) + len_size(encoded_size(msg));
}

template <Message T>
void write_record(Writer& w, std::uint32_t number, const T& msg) {
  // The prefix comes from encoded_size and the body from encode_fields; if the two disagreed the
  // outer length would be wrong.
  w.key(number, WireType::Len);
  w.varint(encoded_size(msg));
  encode_fields(msg, w);
}

template <class S>
void debug_scalar(std::string& out, const S& v) {
  // Strings print quoted and escaped through fmt's debug format; short byte buffers print as a
  // bracketed list of numbers.
  if constexpr (std::same_as<S, std::string>) fmt::format_to(std::back_inserter(out), "{:?}", v);
  else if constexpr (std::same_as<S, Bytes>) {
    // Log lines stay short: long buffers (pictures, file chunks) show their size.
    if (v.size() > 32) fmt::format_to(std::back_inserter(out), "<{} bytes>", v.size());
    else fmt::format_to(std::back_inserter(out), "[{}]", fmt::join(v, ", "));
  } else fmt::format_to(std::back_inserter(out), "{}", v);
}

// --- plain fields

template <class Msg, class M>
struct Field {
  // Fixed at compile time from the member's type, so each branch below is chosen without runtime
  // dispatch.
  static constexpr FieldKind kind = kind_of<M>();

  std::uint32_t number;
  std::string_view name;
  M Msg::*member;

  // A plain field covers one number; the first/last pair feeds the ascending-order check and
  // handles() feeds decode dispatch.
  constexpr std::uint32_t first_number() const { return number; }
  constexpr std::uint32_t last_number() const { return number; }
  constexpr bool handles(std::uint32_t n) const { return n == number; }

  // Defaults and empty strings cost nothing; a set optional costs a full record even when its
  // message is empty, and every vector element costs its own record.
  std::size_t size(const Msg& msg) const {
    const M& v = msg.*member;
    if constexpr (is_scalar(kind)) {
      return is_default(v) ? 0 : key_size(number) + scalar_value_size(v);
    } else if constexpr (kind == FieldKind::String || kind == FieldKind::Bytes) {
      return v.empty() ? 0 : key_size(number) + len_size(v.size());
    } else if constexpr (kind == FieldKind::OptionalMessage) {
      return v ? record_size(number, *v) : 0;
    } else {
      std::size_t n = 0;
      for (const auto& e : v) n += record_size(number, e);
      return n;
    }
  }

  // Must stay in step with size(): the same values are left out here that size() counts as zero.
  void encode(const Msg& msg, Writer& w) const {
    const M& v = msg.*member;
    if constexpr (is_scalar(kind)) {
      if (is_default(v)) return;
      w.key(number, scalar_wire_type<M>());
      write_scalar_value(w, v);
    } else if constexpr (kind == FieldKind::String || kind == FieldKind::Bytes) {
      if (v.empty()) return;
      w.key(number, WireType::Len);
      // The string or byte buffer is viewed as raw bytes and written behind its length.
      w.len_prefixed({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
    } else if constexpr (kind == FieldKind::OptionalMessage) {
      if (v) write_record(w, number, *v);
    } else {
      for (const auto& e : v) write_record(w, number, e);
    }
  }

  // Nested failures pass through each enclosing field's merge, so the error is tagged with every
  // schema and field name on its path.
  DecodeResult<void> merge(Msg& msg, Reader::Key key, Reader& r, int budget) const {
    auto res = merge_value(msg.*member, key, r, budget);
    if (!res) return std::unexpected(std::move(res.error()).within(Schema<Msg>::name, name));
    return res;
  }

  // Optionals print as None or Some(...), repeated fields as a bracketed list, and everything else
  // through debug_scalar.
  void debug(std::string& out, const Msg& msg) const {
    const M& v = msg.*member;
    out += name;
    out += ": ";
    if constexpr (kind == FieldKind::OptionalMessage) {
      if (!v) {
        out += "None";
        return;
      }
      out += "Some(";
      debug_append(out, *v);
      out += ")";
    } else if constexpr (kind == FieldKind::RepeatedMessage) {
      out += "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        debug_append(out, v[i]);
      }
      out += "]";
    } else {
      debug_scalar(out, v);
    }
  }

 private:
  static bool is_default(const M& v) {
    if constexpr (std::same_as<M, double>) return v == 0.0;  // -0.0 too; a NaN is written
    else return v == M{};
  }

  // Scalars, strings and bytes overwrite, so the last occurrence wins; an optional is created if
  // absent and then merged field by field; a repeated field appends a fresh element and merges the
  // record into it.
  static DecodeResult<void> merge_value(M& v, Reader::Key key, Reader& r, int budget) {
    if constexpr (is_scalar(kind)) {
      if (auto ok = expect_type(key, scalar_wire_type<M>()); !ok) return ok;
      auto s = read_scalar_value<M>(r);
      if (!s) return std::unexpected(std::move(s.error()));
      v = *s;
    } else if constexpr (kind == FieldKind::String || kind == FieldKind::Bytes) {
      if (auto ok = expect_type(key, WireType::Len); !ok) return ok;
      auto bytes = r.length_delimited();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if constexpr (kind == FieldKind::String) {
        // Only String members are UTF-8 checked; Bytes accept any content.
        if (!zelk::is_utf8(*bytes)) return std::unexpected(DecodeError::invalid_utf8());
      }
      v.assign(bytes->begin(), bytes->end());
    } else if constexpr (kind == FieldKind::OptionalMessage) {
      if (auto ok = expect_type(key, WireType::Len); !ok) return ok;
      if (!v) v.emplace();
      return merge_record(*v, r, budget);
    } else {
      if (auto ok = expect_type(key, WireType::Len); !ok) return ok;
      return merge_record(v.emplace_back(), r, budget);
    }
    return {};
  }
};

// Deduces the message and member types from the member pointer, so schemas list fields without
// spelling out template arguments.
template <class Msg, class M>
constexpr Field<Msg, M> field(std::uint32_t number, std::string_view name, M Msg::*member) {
  return {number, name, member};
}

// --- oneofs

// A oneof case that is a described message, written length-delimited.
template <Message T>
struct Case {
  using type = T;
  std::uint32_t number;
  std::string_view name;  // case name for debug output

  std::size_t size(const T& v) const { return record_size(number, v); }
  void encode(const T& v, Writer& w) const { write_record(w, number, v); }
  template <class V>
  DecodeResult<void> merge(V& var, Reader::Key key, Reader& r, int budget) const {
    if (auto ok = expect_type(key, WireType::Len); !ok) return ok;
    // If the variant already holds this case the record merges into it; otherwise emplace discards
    // whatever other case was held and starts from a default T.
    T* cur = std::get_if<T>(&var);
    if (!cur) cur = &var.template emplace<T>();
    return merge_record(*cur, r, budget);
  }
  void debug(std::string& out, const T& v) const { debug_append(out, v); }
};

// A oneof case holding one bare scalar, written directly under the case's key
// (always, even when it is 0).
template <class W, class S>
struct ScalarCase {
  using type = W;
  std::uint32_t number;
  std::string_view name;
  S W::*value;

  // No default check here: a set scalar case is always sized and written, even when it is zero.
  std::size_t size(const W& v) const { return key_size(number) + scalar_value_size(v.*value); }
  void encode(const W& v, Writer& w) const {
    w.key(number, scalar_wire_type<S>());
    write_scalar_value(w, v.*value);
  }
  template <class V>
  DecodeResult<void> merge(V& var, Reader::Key key, Reader& r, int /*budget*/) const {
    if (auto ok = expect_type(key, scalar_wire_type<S>()); !ok) return ok;
    auto s = read_scalar_value<S>(r);
    if (!s) return std::unexpected(std::move(s.error()));
    // A fresh W is emplaced for every occurrence, so the last value read wins.
    var.template emplace<W>().*value = *s;
    return {};
  }
  void debug(std::string& out, const W& v) const { debug_scalar(out, v.*value); }
};

// Carries no member pointer: the variant alternative whose type is T is the one this case reads
// and writes.
template <Message T>
constexpr Case<T> member(std::uint32_t number, std::string_view name) {
  return {number, name};
}

template <class W, class S>
constexpr ScalarCase<W, S> scalar_member(std::uint32_t number, std::string_view name, S W::*value) {
  return {number, name, value};
}

template <class Msg, class V, class... Cases>
struct Oneof {
  std::string_view name;
  V Msg::*member;
  std::tuple<Cases...> cases;

  // The first and last cases give the span the schema ordering check uses, so cases are expected
  // in ascending number order.
  constexpr std::uint32_t first_number() const { return std::get<0>(cases).number; }
  constexpr std::uint32_t last_number() const { return std::get<sizeof...(Cases) - 1>(cases).number; }
  // True when any case carries number n; merge dispatch relies on this before calling merge.
  constexpr bool handles(std::uint32_t n) const {
    return std::apply([n](const auto&... c) { return ((c.number == n) || ...); }, cases);
  }

  // Stays zero when the variant holds the empty alternative, so an unset oneof writes nothing.
  std::size_t size(const Msg& msg) const {
    std::size_t n = 0;
    with_case(msg.*member, [&](const auto& c, const auto& v) { n = c.size(v); });
    return n;
  }

  void encode(const Msg& msg, Writer& w) const {
    with_case(msg.*member, [&](const auto& c, const auto& v) { c.encode(v, w); });
  }

  // res starts as success; only the case whose number equals the key's field merges, and the fold
  // stops at it.
  DecodeResult<void> merge(Msg& msg, Reader::Key key, Reader& r, int budget) const {
    DecodeResult<void> res;
    std::apply(
        [&](const auto&... c) {
          (void)((c.number == key.field ? (res = c.merge(msg.*member, key, r, budget), true) : false) || ...);
        },
        cases);
    if (!res) return std::unexpected(std::move(res.error()).within(Schema<Msg>::name, name));
    return res;
  }

  void debug(std::string& out, const Msg& msg) const {
    out += name;
    out += ": ";
    bool set = false;
    with_case(msg.*member, [&](const auto& c, const auto& v) {
      set = true;
      out += c.name;
      out += "(";
      c.debug(out, v);
      out += ")";
    });
    if (!set) out += "None";
  }

 private:
  // Calls fn(case, value) for the case the variant holds; nothing for no body.
  template <class Fn>
  void with_case(const V& var, Fn&& fn) const {
    std::apply(
        [&](const auto&... c) {
          (void)(([&] {
                   using T = typename std::remove_cvref_t<decltype(c)>::type;
                   if (const T* v = std::get_if<T>(&var)) {
                     fn(c, *v);
                     return true;
                   }
                   return false;
                 }()) ||
                 ...);
        },
        cases);
  }
};

template <class Msg, class V, class... Cases>
constexpr Oneof<Msg, V, Cases...> oneof(std::string_view name, V Msg::*member, Cases... cases) {
  // The variant needs exactly one alternative more than the cases, for the unset state; eight
  // cases need a nine-alternative variant.
  static_assert(std::variant_size_v<V> == sizeof...(Cases) + 1, "a oneof names every alternative but the empty one");
  return {name, member, {cases...}};
}

// --- whole messages

template <Message T>
consteval bool fields_ascending() {
  return std::apply(
      [](const auto&... f) {
        std::uint32_t last = 0;
        bool ok = true;
        ((ok = ok && f.first_number() > last && f.last_number() >= f.first_number(), last = f.last_number()), ...);
        return ok;
      },
      Schema<T>::fields);
}

template <Message T>
std::size_t encoded_size(const T& msg) {
  // Placed in encoded_size so the ordering is checked for any message type that is ever sized,
  // which every encode does.
  static_assert(fields_ascending<T>(), "schema fields must be listed in ascending order");
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + f.size(msg)); }, Schema<T>::fields);
}

template <Message T>
void encode_fields(const T& msg, Writer& w) {
  std::apply([&](const auto&... f) { (f.encode(msg, w), ...); }, Schema<T>::fields);
}

template <Message T>
DecodeResult<void> merge(T& msg, Reader& r, std::size_t end, int budget) {
  // Reads keys until the record end; a key no descriptor handles is skipped with the remaining
  // budget, so unknown fields at any depth are passed over.
  while (r.pos() < end) {
    auto key = r.key();
    if (!key) return std::unexpected(std::move(key.error()));
    DecodeResult<void> res;
    bool known = std::apply(
        [&](const auto&... f) {
          return ((f.handles(key->field) ? (res = f.merge(msg, *key, r, budget), true) : false) || ...);
        },
        Schema<T>::fields);
    if (!known) res = r.skip(*key, budget);
    if (!res) return res;
    // A field whose contents reached past the enclosing record's end is refused even when it
    // decoded by itself.
    if (r.pos() > end) return std::unexpected(DecodeError::record_overrun());
  }
  return {};
}

template <Message T>
void debug_append(std::string& out, const T& msg) {
  out += Schema<T>::name;
  out += " { ";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += first ? "" : ", ", first = false, f.debug(out, msg)), ...);
      },
      Schema<T>::fields);
  out += " }";
}

template <Message T>
Bytes encode(const T& msg) {
  Bytes out;
  // Reserves the exact computed size before writing; the tests check that the result's capacity
  // equals its size.
  out.reserve(encoded_size(msg));
  Writer w(out);
  encode_fields(msg, w);
  return out;
}

template <Message T>
DecodeResult<T> decode(std::span<const std::uint8_t> bytes) {
  // Value-initialized so fields missing from the input keep their defaults; the top-level merge
  // runs to the buffer's end with the full nesting budget.
  T msg{};
  Reader r(bytes);
  if (auto res = merge(msg, r, r.size(), kNestingBudget); !res) return std::unexpected(std::move(res.error()));
  return msg;
}

template <Message T>
std::string debug_string(const T& msg) {
  std::string out;
  debug_append(out, msg);
  return out;
}

}  // namespace zelk::net::wire
