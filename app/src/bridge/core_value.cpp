/*
 * Turns the library's C value tree into a CoreValue by recursive copy, and offers typed reads that
 * turn a wrong type or record length into a protocol error. That error names what was expected and
 * describes what arrived. Plain byte lists are copied into a QByteArray, while external byte lists
 * are wrapped in a shared ExtBytes that keeps pointing at the library's buffer, so the release
 * callback runs only when the last CoreValue holding it is gone.
 */
#include "bridge/core_value.h"

#include <zelk_ffi.h>

#include <QStringList>

namespace zelk::app {
namespace {

// For example, expecting "int" and getting the text 7 gives: type error: expected int, got "7".
CoreError typeError(const char* expected, const CoreValue& got) {
  return {CoreError::Kind::Protocol,
          QStringLiteral("type error: expected %1, got %2").arg(QLatin1String(expected), got.describe())};
}

}  // namespace

CoreValue CoreValue::fromC(const zk_value* value) {
  // A null pointer and any unknown kind both become the null alternative, so callers see a type
  // error later rather than a failure here.
  if (!value) return {};
  switch (value->kind) {
    case ZK_BOOL: return {value->v.b};
    case ZK_I32: return {value->v.i32};
    case ZK_I64: return {value->v.i64};
    case ZK_F64: return {value->v.f64};
    // A null text pointer reads as an empty string.
    case ZK_TEXT: return {QString::fromUtf8(value->v.text ? value->v.text : "")};
    case ZK_LIST: {
      List items;
      // A negative length is treated as zero, so neither the reserve nor the loop sees it; each
      // item is converted by the same recursion.
      const auto n = value->v.list.len > 0 ? value->v.list.len : 0;
      items.reserve(static_cast<std::size_t>(n));
      for (std::intptr_t i = 0; i < n; ++i) items.push_back(fromC(value->v.list.items[i]));
      return {std::move(items)};
    }
    case ZK_BYTES: {
      const auto n = value->v.bytes.len > 0 ? value->v.bytes.len : 0;
      return {CoreBytes{QByteArray(reinterpret_cast<const char*>(value->v.bytes.data), n), nullptr}};
    }
    case ZK_EXT_BYTES: {
      const auto& e = value->v.ext;
      // No bytes are copied here; the pointer, the peer and the release callback move into
      // ExtBytes, with a negative length treated as zero.
      return {CoreBytes{{}, std::make_shared<const ExtBytes>(e.data, e.len > 0 ? e.len : 0, e.peer, e.release)}};
    }
    default: return {};
  }
}

CoreResult<bool> CoreValue::toBool() const {
  if (auto b = std::get_if<bool>(&v)) return *b;
  return std::unexpected(typeError("bool", *this));
}

// Both integer widths widen to int64, so callers such as the action read in decodeReply accept
// either width.
CoreResult<std::int64_t> CoreValue::toInt() const {
  if (auto i = std::get_if<std::int32_t>(&v)) return *i;
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  return std::unexpected(typeError("int", *this));
}

CoreResult<double> CoreValue::toDouble() const {
  if (auto d = std::get_if<double>(&v)) return *d;
  return std::unexpected(typeError("double", *this));
}

CoreResult<QString> CoreValue::toText() const {
  if (auto s = std::get_if<QString>(&v)) return *s;
  return std::unexpected(typeError("String", *this));
}

CoreResult<CoreBytes> CoreValue::toBytes() const {
  if (auto b = std::get_if<CoreBytes>(&v)) return *b;
  return std::unexpected(typeError("Uint8List", *this));
}

// The type is checked before the count; a list of 6 items read where 7 are expected gives
// "unexpected arr length: expect 7 but see 6".
CoreResult<const CoreValue::List*> CoreValue::toList(std::size_t expected) const {
  const auto* l = list();
  if (!l) return std::unexpected(typeError("List", *this));
  if (l->size() != expected)
    return std::unexpected(CoreError{CoreError::Kind::Protocol,
                                     QStringLiteral("unexpected arr length: expect %1 but see %2").arg(expected).arg(l->size())});
  return l;
}

// Text is quoted, lists recurse, and byte lists show only their size, so a reply of 1 and "a"
// reads as [1, "a"].
QString CoreValue::describe() const {
  return std::visit(
      [](const auto& x) -> QString {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) return QStringLiteral("null");
        else if constexpr (std::is_same_v<X, bool>) return x ? QStringLiteral("true") : QStringLiteral("false");
        else if constexpr (std::is_same_v<X, std::int32_t> || std::is_same_v<X, std::int64_t>) return QString::number(x);
        else if constexpr (std::is_same_v<X, double>) return QString::number(x);
        else if constexpr (std::is_same_v<X, QString>) return QStringLiteral("\"%1\"").arg(x);
        else if constexpr (std::is_same_v<X, List>) {
          QStringList parts;
          for (const auto& i : x) parts << i.describe();
          return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
        } else return QStringLiteral("<%1 bytes>").arg(x.size());
      },
      v);
}

}  // namespace zelk::app
