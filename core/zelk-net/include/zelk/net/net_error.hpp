#pragma once
// The error of the network transport and of the rendezvous frames: every
// failure of the QUIC set-up, the rendezvous link, hole punching and the relay
// dial is one of these variants, with the display text that is logged and
// passed on.
//
// Threading: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "zelk/wire/decode_error.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::net {

struct NetError {
  enum class Kind {
    Io,                 // text: an operating-system I/O error
    Connect,            // text: a QUIC connect error
    Connection,         // text: a QUIC connection error
    Write,              // stream: a stream write error
    ReadExact,          // stream: a read-exact error
    Read,               // stream: a read error
    Decode,             // decode: a protobuf decode error
    FrameTooLarge,      // number: the announced length
    UnexpectedEof,
    EmptyBody,
    UnexpectedVariant,
    Tls,                // text
    PunchFailed,        // number: attempts
    Addr,               // text
  };

  Kind kind;
  std::string text;
  std::optional<StreamError> stream;
  std::optional<DecodeError> decode_error;
  std::uint64_t number = 0;

  static NetError io(std::string text) { return {Kind::Io, std::move(text), {}, {}, 0}; }
  static NetError io(const std::error_code& ec) { return io(ec.message()); }
  static NetError connect(std::string text) { return {Kind::Connect, std::move(text), {}, {}, 0}; }
  static NetError connection(std::string text) { return {Kind::Connection, std::move(text), {}, {}, 0}; }
  static NetError write(StreamError e) { return {Kind::Write, {}, std::move(e), {}, 0}; }
  static NetError read_exact(StreamError e) { return {Kind::ReadExact, {}, std::move(e), {}, 0}; }
  static NetError read(StreamError e) { return {Kind::Read, {}, std::move(e), {}, 0}; }
  static NetError decode(DecodeError e) { return {Kind::Decode, {}, {}, std::move(e), 0}; }
  static NetError frame_too_large(std::uint64_t len) { return {Kind::FrameTooLarge, {}, {}, {}, len}; }
  static NetError unexpected_eof() { return {Kind::UnexpectedEof, {}, {}, {}, 0}; }
  static NetError empty_body() { return {Kind::EmptyBody, {}, {}, {}, 0}; }
  static NetError unexpected_variant() { return {Kind::UnexpectedVariant, {}, {}, {}, 0}; }
  static NetError tls(std::string text) { return {Kind::Tls, std::move(text), {}, {}, 0}; }
  static NetError punch_failed(std::uint32_t attempts) { return {Kind::PunchFailed, {}, {}, {}, attempts}; }
  static NetError addr(std::string text) { return {Kind::Addr, std::move(text), {}, {}, 0}; }

  // The display text, e.g. "frame too large: 16777217 bytes".
  std::string message() const;
  // Variant name with its payload, e.g. `FrameTooLarge(16777217)`.
  std::string debug() const;
};

}  // namespace zelk::net
