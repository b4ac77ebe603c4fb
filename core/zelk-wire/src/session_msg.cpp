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

void append_video_frame(const VideoFrame& frame, Bytes& out) {
  out.reserve(out.size() + wire::encoded_size(frame));
  wire::Writer w(out);
  wire::encode_fields(frame, w);
}

DecodeResult<ChatMsg> decode_chat_msg(std::span<const std::uint8_t> bytes) { return wire::decode<ChatMsg>(bytes); }
DecodeResult<FileMsg> decode_file_msg(std::span<const std::uint8_t> bytes) { return wire::decode<FileMsg>(bytes); }
DecodeResult<VideoFrame> decode_video_frame(std::span<const std::uint8_t> bytes) {
  return wire::decode<VideoFrame>(bytes);
}

}  // namespace zelk::net
