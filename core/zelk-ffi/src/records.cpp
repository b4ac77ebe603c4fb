/*
 * Converts engine session events into the flat FfiSessionEvent form and encodes FFI records as
 * Value lists. Each record is a list whose fields follow a fixed order, and absent parts are
 * encoded as null. encode_session_event nests the permissions, frame, chat, stats and file records
 * inside one event list, which the event sink posts.
 */
#include "records.hpp"

#include <type_traits>
#include <utility>

namespace zelk::ffi {
namespace {

// An absent text becomes null rather than an empty text.
Value optional_text(std::optional<std::string> s) { return s ? Value::text(*s) : Value::null(); }

// Field order in the list is the argument order, so a caller that reorders its arguments changes
// the record's layout.
template <class... V>
Value record(V... fields) {
  std::vector<Value> items;
  items.reserve(sizeof...(V));
  (items.push_back(std::move(fields)), ...);
  return Value::list(std::move(items));
}

// Gives an event with only kind and text; its other parts stay unset and encode as null.
FfiSessionEvent with_text(FfiEventKind kind, std::string text) {
  FfiSessionEvent e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

FfiSessionEvent with_file(FfiEventKind kind, FfiFile file) {
  FfiSessionEvent e;
  e.kind = kind;
  e.file = std::move(file);
  return e;
}

bool incoming(core::TransferDirection d) { return d == core::TransferDirection::Incoming; }

}  // namespace

// Each variant of the engine event maps to one FfiEventKind, and its payload is moved, not copied.
FfiSessionEvent to_ffi_event(core::SessionEvent event) {
  namespace ev = core::event;
  return std::visit(
      [](auto&& e) -> FfiSessionEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::IncomingConnect>) {
          return with_text(FfiEventKind::IncomingConnect, std::move(e.from));
        } else if constexpr (std::is_same_v<E, ev::Authenticated>) {
          FfiSessionEvent out;
          out.kind = FfiEventKind::Authenticated;
          out.permissions = e.perms;
          return out;
        } else if constexpr (std::is_same_v<E, ev::VideoFrame>) {
          FfiSessionEvent out;
          out.kind = FfiEventKind::Video;
          // The pixel buffer is moved into the frame, so large frames are not copied here.
          out.frame = FfiFrame{e.frame.width, e.frame.height, std::move(e.frame.rgba)};
          return out;
        } else if constexpr (std::is_same_v<E, ev::Chat>) {
          FfiSessionEvent out;
          out.kind = FfiEventKind::Chat;
          out.chat = FfiChat{std::move(e.message.id), std::move(e.message.text), e.message.ts, e.message.from_me};
          return out;
        } else if constexpr (std::is_same_v<E, ev::ConsentRequested>) {
          return with_text(FfiEventKind::ConsentRequested, std::move(e.from));
        } else if constexpr (std::is_same_v<E, ev::Stats>) {
          FfiSessionEvent out;
          out.kind = FfiEventKind::Stats;
          // latency_ms and bitrate_kbps become rtt_ms and kbps, keeping their order.
          out.stats = FfiStats{e.stats.fps, e.stats.latency_ms, e.stats.bitrate_kbps};
          return out;
        } else if constexpr (std::is_same_v<E, ev::FileProgress>) {
          // A progress event carries bytes done and total but neither path nor error.
          return with_file(FfiEventKind::FileProgress,
                           FfiFile{std::move(e.transfer_id), std::move(e.name), e.bytes, e.total, incoming(e.direction),
                                   std::nullopt, std::nullopt});
        } else if constexpr (std::is_same_v<E, ev::FileDone>) {
          // A finished transfer reports done and total as 0 and carries the saved path.
          return with_file(FfiEventKind::FileDone, FfiFile{std::move(e.transfer_id), std::move(e.name), 0, 0,
                                                           incoming(e.direction), std::move(e.path), std::nullopt});
        } else if constexpr (std::is_same_v<E, ev::FileFailed>) {
          // A failed transfer reports 0 and 0 and carries the error text instead of a path.
          return with_file(FfiEventKind::FileFailed, FfiFile{std::move(e.transfer_id), std::move(e.name), 0, 0,
                                                             incoming(e.direction), std::nullopt, std::move(e.error)});
        } else if constexpr (std::is_same_v<E, ev::Paired>) {
          return with_text(FfiEventKind::Paired, std::move(e.name));
        } else if constexpr (std::is_same_v<E, ev::SecurityAlert>) {
          return with_text(FfiEventKind::SecurityAlert, std::move(e.message));
        } else if constexpr (std::is_same_v<E, ev::Ended>) {
          return with_text(FfiEventKind::Ended, std::move(e.reason));
        } else {
          // All earlier branches failed, so the event must be an Error; a new event variant
          // without a branch stops the build here.
          static_assert(std::is_same_v<E, ev::Error>);
          return with_text(FfiEventKind::Error, std::move(e.text));
        }
      },
      std::move(event));
}

Value encode_permissions(const net::Permissions& p) {
  // Five booleans in a fixed order: view, control, clipboard, files, audio.
  return record(Value::boolean(p.view), Value::boolean(p.control), Value::boolean(p.clipboard),
                Value::boolean(p.files), Value::boolean(p.audio));
}

Value encode_chat(FfiChat chat) {
  // The test's chat [\"1\", \"hi\", 1L, false] shows this order: id, text, time in ms as i64,
  // mine.
  return record(Value::text(chat.id), Value::text(chat.text), Value::i64(chat.time_ms), Value::boolean(chat.mine));
}

Value encode_file(FfiFile file) {
  // The byte counts are cast to int64 to fit the i64 value.
  return record(Value::text(file.transfer_id), Value::text(file.name), Value::i64(static_cast<std::int64_t>(file.done)),
                Value::i64(static_cast<std::int64_t>(file.total)), Value::boolean(file.incoming),
                optional_text(std::move(file.path)), optional_text(std::move(file.error)));
}

// Encodes a seven-field list: kind as i32, text, permissions, frame, chat, stats, file. A chat
// event, for example, fills only the kind and the fifth field and leaves the other five null.
Value encode_session_event(FfiSessionEvent event) {
  Value frame = Value::null();
  if (event.frame) {
    // A frame record is width, height and the pixel bytes.
    frame = record(Value::i64(event.frame->width), Value::i64(event.frame->height),
                   Value::bytes(std::move(event.frame->pixels)));
  }
  Value stats = Value::null();
  if (event.stats) {
    // Stats are fps as f64 and then rtt and kbps as i64.
    stats = record(Value::f64(event.stats->fps), Value::i64(event.stats->rtt_ms), Value::i64(event.stats->kbps));
  }
  return record(Value::i32(static_cast<std::int32_t>(event.kind)), optional_text(std::move(event.text)),
                event.permissions ? encode_permissions(*event.permissions) : Value::null(), std::move(frame),
                event.chat ? encode_chat(std::move(*event.chat)) : Value::null(), std::move(stats),
                event.file ? encode_file(std::move(*event.file)) : Value::null());
}

Value encode_pairing_code(FfiPairingCode code) {
  return record(Value::text(code.code), Value::text(code.display), Value::i64(code.expires_at));
}

Value encode_paired_device(FfiPairedDevice device) {
  // A device never seen has a null last_seen as its fifth field.
  return record(Value::text(device.key), Value::text(device.fingerprint), Value::text(device.name),
                Value::i64(device.paired_at), device.last_seen ? Value::i64(*device.last_seen) : Value::null());
}

Value encode_pinned_host(FfiPinnedHost host) {
  return record(Value::text(host.device_id), Value::text(host.name), Value::text(host.fingerprint),
                Value::i64(host.paired_at));
}

}  // namespace zelk::ffi
