/*
 * Describes chat, file transfer and video frame messages for the generic codec and exposes encode,
 * decode and size functions for them. FileMsg carries one of five file messages through its body
 * oneof, numbered 1 to 5. Video frames get extra paths that keep the frame data out of copies.
 * video_frame_envelope builds the bytes that go before and after a data payload the caller writes
 * itself. decode_video_frame_view hands back the data as a span, either into the input or into the
 * decoded frame.
 */
#include "zelk/wire/session_msg.hpp"

#include "message_codec.hpp"

namespace zelk::net::wire {

template <>
struct Schema<ChatMsg> {
  static constexpr std::string_view name = "ChatMsg";
  static constexpr auto fields = std::tuple{
      field(1, "id", &ChatMsg::id),
      field(2, "text", &ChatMsg::text),
      field(3, "ts", &ChatMsg::ts),
      field(4, "typing", &ChatMsg::typing),
  };
};

template <>
struct Schema<FileOffer> {
  static constexpr std::string_view name = "FileOffer";
  static constexpr auto fields = std::tuple{
      field(1, "transfer_id", &FileOffer::transfer_id),
      field(2, "name", &FileOffer::name),
      field(3, "size", &FileOffer::size),
      field(4, "sha256", &FileOffer::sha256),
  };
};

template <>
struct Schema<FileAccept> {
  static constexpr std::string_view name = "FileAccept";
  static constexpr auto fields = std::tuple{
      field(1, "transfer_id", &FileAccept::transfer_id),
      field(2, "resume_offset", &FileAccept::resume_offset),
  };
};

template <>
struct Schema<FileChunk> {
  static constexpr std::string_view name = "FileChunk";
  static constexpr auto fields = std::tuple{
      field(1, "transfer_id", &FileChunk::transfer_id),
      field(2, "offset", &FileChunk::offset),
      field(3, "data", &FileChunk::data),
  };
};

template <>
struct Schema<FileDone> {
  static constexpr std::string_view name = "FileDone";
  static constexpr auto fields = std::tuple{field(1, "transfer_id", &FileDone::transfer_id)};
};

template <>
struct Schema<FileError> {
  static constexpr std::string_view name = "FileError";
  static constexpr auto fields = std::tuple{
      field(1, "transfer_id", &FileError::transfer_id),
      field(2, "error", &FileError::error),
  };
};

template <>
struct Schema<FileMsg> {
  static constexpr std::string_view name = "FileMsg";
  static constexpr auto fields = std::tuple{
      oneof("body", &FileMsg::body,
            member<FileOffer>(1, "FileOffer"),
            member<FileAccept>(2, "FileAccept"),
            member<FileChunk>(3, "FileChunk"),
            member<FileDone>(4, "FileDone"),
            member<FileError>(5, "FileError")),
  };
};

template <>
struct Schema<VideoFrame> {
  static constexpr std::string_view name = "VideoFrame";
  static constexpr auto fields = std::tuple{
      field(1, "frame_id", &VideoFrame::frame_id),
      field(2, "monitor", &VideoFrame::monitor),
      field(3, "width", &VideoFrame::width),
      field(4, "height", &VideoFrame::height),
      field(5, "codec", &VideoFrame::codec),
      field(6, "keyframe", &VideoFrame::keyframe),
      field(7, "data", &VideoFrame::data),
      field(8, "slice_index", &VideoFrame::slice_index),
      field(9, "slice_count", &VideoFrame::slice_count),
  };
};

}  // namespace zelk::net::wire

namespace zelk::net {

std::size_t encoded_len(const ChatMsg& msg) { return wire::encoded_size(msg); }
std::size_t encoded_len(const FileMsg& msg) { return wire::encoded_size(msg); }
std::size_t encoded_len(const VideoFrame& frame) { return wire::encoded_size(frame); }

Bytes encode_chat_msg(const ChatMsg& msg) { return wire::encode(msg); }
Bytes encode_file_msg(const FileMsg& msg) { return wire::encode(msg); }
Bytes encode_video_frame(const VideoFrame& frame) { return wire::encode(frame); }

// Appends to bytes already in out rather than starting a new buffer; the reserve grows capacity by
// the frame's encoded size.
void append_video_frame(const VideoFrame& frame, Bytes& out) {
  out.reserve(out.size() + wire::encoded_size(frame));
  wire::Writer w(out);
  wire::encode_fields(frame, w);
}

// head + data_len bytes of data + tail equals encode_video_frame's output for the same frame when
// data_len is the data size, e.g. data_len 300 puts key 0x3a then varint ac 02 at the end of head.
VideoFrameEnvelope video_frame_envelope(const VideoFrame& fields, std::size_t data_len) {
  // Fields go out in number order and defaults are left out: the ones before
  // the data make the head, the ones after it the tail.
  VideoFrame before;
  before.frame_id = fields.frame_id;
  before.monitor = fields.monitor;
  before.width = fields.width;
  before.height = fields.height;
  before.codec = fields.codec;
  before.keyframe = fields.keyframe;
  VideoFrame after;
  after.slice_index = fields.slice_index;
  after.slice_count = fields.slice_count;
  // Each partial frame holds only its own fields, so every other field stays default and is left
  // out.
  VideoFrameEnvelope out{wire::encode(before), wire::encode(after)};
  // With no data the key is left out, just as encode omits an empty data field.
  if (data_len > 0) {
    wire::Writer w(out.head);
    w.key(7, wire::WireType::Len);
    w.varint(data_len);
  }
  return out;
}

DecodeResult<ChatMsg> decode_chat_msg(std::span<const std::uint8_t> bytes) { return wire::decode<ChatMsg>(bytes); }
DecodeResult<FileMsg> decode_file_msg(std::span<const std::uint8_t> bytes) { return wire::decode<FileMsg>(bytes); }
DecodeResult<VideoFrame> decode_video_frame(std::span<const std::uint8_t> bytes) {
  return wire::decode<VideoFrame>(bytes);
}

// Splits the input in one pass: a length-delimited field 7 is kept as a span, and every other
// field is copied as it is into rest. A field 7 with another wire type goes into rest, so the
// ordinary decoder reports the mismatch. In this path the returned span points into the caller's
// bytes, which must outlive the view.
DecodeResult<VideoFrameView> decode_video_frame_view(std::span<const std::uint8_t> bytes) {
  // The data fields are set aside (the last one counts, as in any decode) and
  // the small rest goes through the ordinary decoder, which checks it.
  wire::Reader r(bytes);
  Bytes rest;
  std::span<const std::uint8_t> data;
  bool walked = true;
  while (walked && r.pos() < r.size()) {
    const std::size_t start = r.pos();
    auto key = r.key();
    if (!key) {
      walked = false;
    } else if (key->field == 7 && key->type == wire::WireType::Len) {
      auto value = r.length_delimited();
      if (value) data = *value;
      walked = value.has_value();
    } else {
      // Skipped with a budget of 64, and the skipped field's raw bytes, key included, are appended
      // to rest.
      walked = r.skip(*key, 64).has_value();
      if (walked) rest.insert(rest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start),
                              bytes.begin() + static_cast<std::ptrdiff_t>(r.pos()));
    }
  }
  if (!walked) {
    // The ordinary decoder tells what is wrong (and keeps the data itself if
    // it finds nothing).
    auto whole = decode_video_frame(bytes);
    if (!whole) return std::unexpected(std::move(whole.error()));
    VideoFrameView view{std::move(*whole), {}};
    // In this path the span points into the view's own decoded frame.
    view.data = view.fields.data;  // moving the vector keeps its buffer
    return view;
  }
  auto fields = decode_video_frame(rest);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // fields.data is empty here, since rest never holds a length-delimited field 7; the frame data
  // is only the span.
  return VideoFrameView{std::move(*fields), data};
}

}  // namespace zelk::net
