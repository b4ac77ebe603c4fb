// The records and enums the core library encodes into its replies, and their
// decoders. Each record is a list of exactly its field count, in wire order.
#pragma once

#include "bridge/core_value.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace zelk::app {

// Wire values are the positions in this list, from 0 for incomingConnect to 12 for error. The
// decoder rejects anything outside that range, and textForm's name table must keep the same order.
enum class FfiEventKind {
  incomingConnect, paired, securityAlert, consentRequested, authenticated, video,
  chat, stats, fileProgress, fileDone, fileFailed, ended, error
};
// textForm maps these by position to speed, balanced and quality.
enum class FfiQuality { speed, balanced, quality };

// Decoded from five booleans in this field order.
struct FfiPermissions {
  bool view = false, control = false, clipboard = false, files = false, audio = false;
  bool operator==(const FfiPermissions&) const = default;
};

struct FfiFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  CoreBytes pixels;  // RGBA rows, no padding; external bytes used in place
  bool operator==(const FfiFrame&) const = default;
};

struct FfiChat {
  QString id;
  QString text;
  std::int64_t timeMs = 0;
  bool mine = false;
  bool operator==(const FfiChat&) const = default;
};

struct FfiStats {
  double fps = 0;
  std::int64_t rttMs = 0;
  std::int64_t kbps = 0;
  bool operator==(const FfiStats&) const = default;
};

// Seven wire fields: the five plain ones in declaration order, then path and error, each of which
// may be null.
struct FfiFile {
  QString transferId;
  QString name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool incoming = false;
  std::optional<QString> path;
  std::optional<QString> error;
  bool operator==(const FfiFile&) const = default;
};

struct FfiPairingCode {
  QString code;
  QString display;
  std::int64_t expiresAt = 0;
  bool operator==(const FfiPairingCode&) const = default;
};

struct FfiPairedDevice {
  QString key;
  QString fingerprint;
  QString name;
  std::int64_t pairedAt = 0;
  // Absent when the wire item is null.
  std::optional<std::int64_t> lastSeen;
  bool operator==(const FfiPairedDevice&) const = default;
};

struct FfiPinnedHost {
  QString deviceId;
  QString name;
  QString fingerprint;
  std::int64_t pairedAt = 0;
  bool operator==(const FfiPinnedHost&) const = default;
};

struct FfiSessionEvent {
  // A successful decode always overwrites this with the wire kind, because an out-of-range kind
  // fails the decode instead.
  FfiEventKind kind = FfiEventKind::error;
  std::optional<QString> text;
  std::optional<FfiPermissions> permissions;
  std::optional<FfiFrame> frame;
  std::optional<FfiChat> chat;
  std::optional<FfiStats> stats;
  // Every payload is optional. Which ones are set depends on the wire data, not on kind, since the
  // decoder does not check them against each other.
  std::optional<FfiFile> file;
  bool operator==(const FfiSessionEvent&) const = default;
};

// Success decoders: a record, or a list of records.
template <class T>
CoreResult<T> decodeRecord(const CoreValue& v);

// These are declared here so callers use the definitions in ffi_records.cpp rather than the
// primary template, which has no definition.
template <> CoreResult<FfiPermissions> decodeRecord(const CoreValue& v);
template <> CoreResult<FfiFrame> decodeRecord(const CoreValue& v);
template <> CoreResult<FfiChat> decodeRecord(const CoreValue& v);
template <> CoreResult<FfiStats> decodeRecord(const CoreValue& v);
template <> CoreResult<FfiFile> decodeRecord(const CoreValue& v);
template <> CoreResult<FfiPairingCode> decodeRecord(const CoreValue& v);
template <> CoreResult<FfiPairedDevice> decodeRecord(const CoreValue& v);
template <> CoreResult<FfiPinnedHost> decodeRecord(const CoreValue& v);
template <> CoreResult<FfiSessionEvent> decodeRecord(const CoreValue& v);

// Decodes every item with decodeRecord and stops at the first item that fails, returning its
// error. For example, a list of three devices whose second item lacks a field yields that item's
// error and no partial list. An empty list gives an empty QList.
template <class T>
CoreResult<QList<T>> decodeRecordList(const CoreValue& v) {
  const auto* items = v.list();
  if (!items) return std::unexpected(CoreError{CoreError::Kind::Protocol, QStringLiteral("type error: expected List, got ") + v.describe()});
  QList<T> out;
  for (const auto& item : *items) {
    auto r = decodeRecord<T>(item);
    if (!r) return std::unexpected(r.error());
    out.append(std::move(*r));
  }
  return out;
}

QString textForm(FfiEventKind kind);  // "FfiEventKind.<name>"
QString textForm(FfiQuality quality);  // "FfiQuality.<name>"

}  // namespace zelk::app
