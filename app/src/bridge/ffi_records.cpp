/*
 * Decodes the core library's positional list values into the Ffi record structs, and gives the
 * enum values their text form. Each decodeRecord specialization hands readRecord a field count and
 * a lambda. readRecord checks that the value is a list of that many items, then lends a Reader to
 * the lambda, which pulls the fields in wire order. The Reader keeps only the first failure and
 * substitutes default values so reading can continue to the end; done() then yields either the
 * record or that failure. Nested optional records recurse through decodeRecord.
 */
#include "bridge/ffi_records.h"

namespace zelk::app {
namespace {

// Reads a record's items in order and keeps the first failure.
class Reader {
 public:
  explicit Reader(const CoreValue::List& items) : items_(items) {}

  // Each getter consumes one item. On a type mismatch it records the failure and returns a
  // default-constructed value, so the fill lambda still runs to completion.
  QString text() { return get(next().toText()); }
  bool flag() { return get(next().toBool()); }
  std::int64_t i64() { return get(next().toInt()); }
  std::uint64_t u64() { return static_cast<std::uint64_t>(get(next().toInt())); }
  double f64() { return get(next().toDouble()); }
  CoreBytes bytes() { return get(next().toBytes()); }
  // A null item stands for an absent optional and is consumed; any other item must decode as the
  // inner type.
  std::optional<QString> optText() { return peekNull() ? std::nullopt : std::optional(text()); }
  std::optional<std::int64_t> optI64() { return peekNull() ? std::nullopt : std::optional(i64()); }
  template <class R>
  std::optional<R> optRecord() {
    if (peekNull()) return std::nullopt;
    return get(decodeRecord<R>(next()));
  }
  // Later failures are ignored, so the reported error is the one for the earliest bad field.
  void fail(CoreError e) {
    if (!error_) error_ = std::move(e);
  }

  template <class T>
  CoreResult<T> done(T value) {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  // There is no bounds check here: readRecord has already required exactly N items, and each fill
  // lambda reads exactly its record's N fields.
  const CoreValue& next() { return items_[pos_++]; }
  bool peekNull() {
    if (!items_[pos_].isNull()) return false;
    ++pos_;
    return true;
  }
  template <class R>
  R get(CoreResult<R> r) {
    if (r) return std::move(*r);
    fail(r.error());
    return R{};
  }

  const CoreValue::List& items_;
  std::size_t pos_ = 0;
  std::optional<CoreError> error_;
};

template <class T, std::size_t N, class F>
CoreResult<T> readRecord(const CoreValue& v, F&& fill) {
  // A value that is not a list of N items fails before any field is read.
  auto items = v.toList(N);
  if (!items) return std::unexpected(items.error());
  Reader r(**items);
  T out = fill(r);
  return r.done(std::move(out));
}

}  // namespace

template <>
CoreResult<FfiPermissions> decodeRecord(const CoreValue& v) {
  return readRecord<FfiPermissions, 5>(v, [](Reader& r) {
    FfiPermissions p;
    // The comma operator evaluates left to right, so the five flags are read in wire order.
    p.view = r.flag(), p.control = r.flag(), p.clipboard = r.flag(), p.files = r.flag(), p.audio = r.flag();
    return p;
  });
}

template <>
CoreResult<FfiFrame> decodeRecord(const CoreValue& v) {
  return readRecord<FfiFrame, 3>(v, [](Reader& r) {
    FfiFrame f;
    f.width = r.i64(), f.height = r.i64(), f.pixels = r.bytes();
    return f;
  });
}

template <>
CoreResult<FfiChat> decodeRecord(const CoreValue& v) {
  return readRecord<FfiChat, 4>(v, [](Reader& r) {
    FfiChat c;
    c.id = r.text(), c.text = r.text(), c.timeMs = r.i64(), c.mine = r.flag();
    return c;
  });
}

template <>
CoreResult<FfiStats> decodeRecord(const CoreValue& v) {
  return readRecord<FfiStats, 3>(v, [](Reader& r) {
    FfiStats s;
    s.fps = r.f64(), s.rttMs = r.i64(), s.kbps = r.i64();
    return s;
  });
}

template <>
CoreResult<FfiFile> decodeRecord(const CoreValue& v) {
  return readRecord<FfiFile, 7>(v, [](Reader& r) {
    FfiFile f;
    f.transferId = r.text(), f.name = r.text(), f.done = r.u64(), f.total = r.u64(), f.incoming = r.flag();
    // The last two fields may be null, which leaves path or error empty.
    f.path = r.optText(), f.error = r.optText();
    return f;
  });
}

template <>
CoreResult<FfiPairingCode> decodeRecord(const CoreValue& v) {
  return readRecord<FfiPairingCode, 3>(v, [](Reader& r) {
    FfiPairingCode c;
    c.code = r.text(), c.display = r.text(), c.expiresAt = r.i64();
    return c;
  });
}

template <>
CoreResult<FfiPairedDevice> decodeRecord(const CoreValue& v) {
  return readRecord<FfiPairedDevice, 5>(v, [](Reader& r) {
    FfiPairedDevice d;
    d.key = r.text(), d.fingerprint = r.text(), d.name = r.text(), d.pairedAt = r.i64(), d.lastSeen = r.optI64();
    return d;
  });
}

template <>
CoreResult<FfiPinnedHost> decodeRecord(const CoreValue& v) {
  return readRecord<FfiPinnedHost, 4>(v, [](Reader& r) {
    FfiPinnedHost h;
    h.deviceId = r.text(), h.name = r.text(), h.fingerprint = r.text(), h.pairedAt = r.i64();
    return h;
  });
}

template <>
CoreResult<FfiSessionEvent> decodeRecord(const CoreValue& v) {
  return readRecord<FfiSessionEvent, 7>(v, [](Reader& r) {
    FfiSessionEvent e;
    // Kinds are positions 0..12 of FfiEventKind. For example, 13 records a Protocol error and
    // leaves kind at its default, while the remaining six fields are still read.
    const auto kind = r.i64();
    if (kind < 0 || kind > static_cast<std::int64_t>(FfiEventKind::error))
      r.fail({CoreError::Kind::Protocol, QStringLiteral("index error: event kind %1 is not in 0..12").arg(kind)});
    else
      e.kind = static_cast<FfiEventKind>(kind);
    e.text = r.optText();
    // Each payload is a nested record or null; a malformed nested record fails the whole event.
    e.permissions = r.optRecord<FfiPermissions>();
    e.frame = r.optRecord<FfiFrame>();
    e.chat = r.optRecord<FfiChat>();
    e.stats = r.optRecord<FfiStats>();
    e.file = r.optRecord<FfiFile>();
    return e;
  });
}

QString textForm(FfiEventKind kind) {
  static const char* const names[] = {"incomingConnect", "paired", "securityAlert", "consentRequested", "authenticated",
                                      "video", "chat", "stats", "fileProgress", "fileDone", "fileFailed", "ended", "error"};
  // The array follows the enum's declaration order, so chat (position 6) gives
  // "FfiEventKind.chat".
  return QStringLiteral("FfiEventKind.") + QLatin1String(names[static_cast<int>(kind)]);
}

QString textForm(FfiQuality quality) {
  static const char* const names[] = {"speed", "balanced", "quality"};
  return QStringLiteral("FfiQuality.") + QLatin1String(names[static_cast<int>(quality)]);
}

}  // namespace zelk::app
