#pragma once
// The other messages of a peer session, each carried in a sealed frame of its
// own type: ChatMsg (type 2) and FileMsg (type 3) on the control stream,
// VideoFrame (type 4) one per unidirectional stream from host to viewer.
// Plain records; the FileMsg body is a std::variant whose std::monostate means
// "no body".
//
// Threading: plain values; encoding and decoding are pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "zelk/wire/decode_error.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::net {

struct ChatMsg {
  std::string id;  // sender's clock in Unix milliseconds ("h" in front for the host)
  std::string text;
  std::int64_t ts = 0;  // send time, Unix milliseconds
  bool typing = false;  // never sent; readers drop a message that has it set
  bool operator==(const ChatMsg&) const = default;
};

struct FileOffer {
  std::string transfer_id;
  std::string name;        // the name the receiver should store the file under
  std::uint64_t size = 0;  // bytes
  Bytes sha256;            // digest of the whole file, 32 bytes
  bool operator==(const FileOffer&) const = default;
};

struct FileAccept {
  std::string transfer_id;
  std::uint64_t resume_offset = 0;
  bool operator==(const FileAccept&) const = default;
};

struct FileChunk {
  std::string transfer_id;
  std::uint64_t offset = 0;  // position of data in the file
  Bytes data;
  bool operator==(const FileChunk&) const = default;
};

struct FileDone {
  std::string transfer_id;
  bool operator==(const FileDone&) const = default;
};

struct FileError {
  std::string transfer_id;
  std::string error;
  bool operator==(const FileError&) const = default;
};

struct FileMsg {
  using Body = std::variant<std::monostate,  // no body
                            FileOffer, FileAccept, FileChunk, FileDone, FileError>;
  Body body;
  bool operator==(const FileMsg&) const = default;
};

struct VideoFrame {
  std::uint64_t frame_id = 0;  // the host's running frame number, from 0
  std::uint32_t monitor = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t codec = 0;  // 0 unspecified (passthrough), 1 H.264, 2 VP9, 3 AV1; other values pass through
  bool keyframe = false;
  Bytes data;
  std::uint32_t slice_index = 0;
  std::uint32_t slice_count = 0;  // the host always sends 1
  bool operator==(const VideoFrame&) const = default;
};

std::size_t encoded_len(const ChatMsg& msg);
std::size_t encoded_len(const FileMsg& msg);
std::size_t encoded_len(const VideoFrame& frame);

// Each gives a buffer of exactly encoded_len bytes; default fields are not
// written, a set FileMsg member always is.
Bytes encode_chat_msg(const ChatMsg& msg);
Bytes encode_file_msg(const FileMsg& msg);
Bytes encode_video_frame(const VideoFrame& frame);
// Appends the encoding to `out` (for callers that put a header in front, such
// as a sealed frame's type byte, without copying a large frame twice).
void append_video_frame(const VideoFrame& frame, Bytes& out);

// A VideoFrame's encoding around its data: head, then `data_len` bytes of
// data, then tail is exactly the encoding of `fields` holding that data
// (`fields.data` itself is not read). Lets a large picture go into a sealed
// frame without being copied into a message first.
struct VideoFrameEnvelope {
  Bytes head;
  Bytes tail;
};
VideoFrameEnvelope video_frame_envelope(const VideoFrame& fields, std::size_t data_len);

DecodeResult<ChatMsg> decode_chat_msg(std::span<const std::uint8_t> bytes);
DecodeResult<FileMsg> decode_file_msg(std::span<const std::uint8_t> bytes);
DecodeResult<VideoFrame> decode_video_frame(std::span<const std::uint8_t> bytes);

// A VideoFrame decoded the same way, its data left where it lies in `bytes`
// (which must outlive `data`) instead of copied: `fields.data` stays empty.
struct VideoFrameView {
  VideoFrame fields;
  std::span<const std::uint8_t> data;
};
DecodeResult<VideoFrameView> decode_video_frame_view(std::span<const std::uint8_t> bytes);

}  // namespace zelk::net
