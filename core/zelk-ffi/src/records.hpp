#pragma once
// The records the core hands to the application inside replies, and their
// encoding: a record is a list with one item per field, in field order (see
// the record table in zelk_ffi.h). FfiSessionEvent is what the event pump
// makes of each engine SessionEvent; its kinds are mapped by name, never by
// position (the two orders differ).
//
// Encoders take records by value: texts and pixel buffers move into the
// message, frame pixels as an external byte list without a copy.
//
// THREADING: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "value.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/wire/control_msg.hpp"

namespace zelk::ffi {

enum class FfiEventKind : std::int32_t {
  IncomingConnect = 0,
  Paired = 1,
  SecurityAlert = 2,
  ConsentRequested = 3,
  Authenticated = 4,
  Video = 5,
  Chat = 6,
  Stats = 7,
  FileProgress = 8,
  FileDone = 9,
  FileFailed = 10,
  Ended = 11,
  Error = 12,
};

struct FfiFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct FfiChat {
  std::string id;
  std::string text;
  std::int64_t time_ms = 0;
  bool mine = false;
};

struct FfiStats {
  float fps = 0;
  std::uint32_t rtt_ms = 0;
  std::uint32_t kbps = 0;
};

struct FfiFile {
  std::string transfer_id;
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool incoming = false;
  std::optional<std::string> path;
  std::optional<std::string> error;
};

struct FfiSessionEvent {
  FfiEventKind kind = FfiEventKind::Error;
  std::optional<std::string> text;
  std::optional<net::Permissions> permissions;
  std::optional<FfiFrame> frame;
  std::optional<FfiChat> chat;
  std::optional<FfiStats> stats;
  std::optional<FfiFile> file;
};

struct FfiPairingCode {
  std::string code;
  std::string display;
  std::int64_t expires_at = 0;
};

struct FfiPairedDevice {
  std::string key;
  std::string fingerprint;
  std::string name;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen;
};

struct FfiPinnedHost {
  std::string device_id;
  std::string name;
  std::string fingerprint;
  std::int64_t paired_at = 0;
};

// The pump's conversion of one engine event.
FfiSessionEvent to_ffi_event(core::SessionEvent event);

Value encode_session_event(FfiSessionEvent event);
Value encode_permissions(const net::Permissions& p);
Value encode_chat(FfiChat chat);
Value encode_file(FfiFile file);
Value encode_pairing_code(FfiPairingCode code);
Value encode_paired_device(FfiPairedDevice device);
Value encode_pinned_host(FfiPinnedHost host);

}  // namespace zelk::ffi
