/*
 * Renders a NetError as text in two forms: message() gives a readable sentence, and debug() gives
 * a variant-style form such as FrameTooLarge(20). Both switch on kind, and each kind uses one
 * payload field. Io, Connect, Connection, Tls and Addr use text. Write, ReadExact and Read use the
 * optional stream error. Decode uses the optional decode error, and FrameTooLarge and PunchFailed
 * use number. The remaining kinds have fixed texts.
 */
#include "zelk/net/net_error.hpp"

#include <fmt/format.h>

namespace zelk::net {
namespace {

// An absent stream error gives an empty string, so for example "stream write error: " is then left
// with nothing after it.
std::string stream_text(const std::optional<StreamError>& e) { return e ? e->message() : std::string(); }

}  // namespace

std::string NetError::message() const {
  switch (kind) {
    case Kind::Io: return "io error: " + text;
    case Kind::Connect: return "connect error: " + text;
    case Kind::Connection: return "connection error: " + text;
    case Kind::Write: return "stream write error: " + stream_text(stream);
    case Kind::ReadExact: return "stream read-exact error: " + stream_text(stream);
    case Kind::Read: return "stream read error: " + stream_text(stream);
    // As with stream errors, an absent decode error leaves only the prefix.
    case Kind::Decode: return "decode error: " + (decode_error ? decode_error->message() : std::string());
    case Kind::FrameTooLarge: return fmt::format("frame too large: {} bytes", number);
    case Kind::UnexpectedEof: return "unexpected end of stream";
    case Kind::EmptyBody: return "empty or unknown rendezvous message body";
    case Kind::UnexpectedVariant: return "unexpected rendezvous message variant";
    case Kind::Tls: return "tls configuration error: " + text;
    case Kind::PunchFailed: return fmt::format("hole punch failed after {} attempts", number);
    case Kind::Addr: return "invalid address: " + text;
  }
  // Reached only when kind holds a value outside the listed enumerators; the result is then an
  // empty string.
  return {};
}

std::string NetError::debug() const {
  switch (kind) {
    // {:?} is fmt's debug specifier, which prints the string quoted and escaped, so io("x") gives
    // Io("x").
    case Kind::Io: return fmt::format("Io({:?})", text);
    case Kind::Connect: return fmt::format("Connect({:?})", text);
    case Kind::Connection: return fmt::format("Connection({:?})", text);
    case Kind::Write: return fmt::format("Write({:?})", stream_text(stream));
    case Kind::ReadExact: return fmt::format("ReadExact({:?})", stream_text(stream));
    case Kind::Read: return fmt::format("Read({:?})", stream_text(stream));
    case Kind::Decode: return fmt::format("Decode({:?})", decode_error ? decode_error->message() : std::string());
    // Numbers are printed bare, so frame_too_large(20) gives FrameTooLarge(20), as the test
    // checks.
    case Kind::FrameTooLarge: return fmt::format("FrameTooLarge({})", number);
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::EmptyBody: return "EmptyBody";
    case Kind::UnexpectedVariant: return "UnexpectedVariant";
    case Kind::Tls: return fmt::format("Tls({:?})", text);
    case Kind::PunchFailed: return fmt::format("PunchFailed({})", number);
    case Kind::Addr: return fmt::format("Addr({:?})", text);
  }
  return {};
}

}  // namespace zelk::net
