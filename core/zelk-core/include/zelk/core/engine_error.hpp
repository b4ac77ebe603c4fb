#pragma once
// The session engine's error: every failure the engine reports to the
// application, with the display text that is shown and logged, and the
// link-path kind reported for a viewer session.
//
// Threading: plain values.

#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/error.hpp"

namespace zelk::core {

struct EngineError {
  enum class Kind {
    Rendezvous,         // text: the server's refusal
    UnexpectedMessage,  // text: the handshake step label
    AuthFailed,
    NoPeerLink,  // text: what could not be reached and why
    Secure,      // text
    StreamClosed,
    Decode,  // source: the decode error
    Net,     // source: the transport or platform error, shown unchanged
    Rejected,  // code and text (the message)
    HostKeyMismatch,
    NotPairedLocally,
    RelayRefused,  // text: why the relay ended the connection, as a user reads it; source: the relay's reason
    HostBusy,      // text: the host and how long the viewer waited at its door
  };

  Kind kind;
  std::string text;
  std::string code;
  std::optional<Error> source;

  static EngineError rendezvous(std::string text) { return {Kind::Rendezvous, std::move(text), {}, {}}; }
  static EngineError unexpected_message(std::string_view step) { return {Kind::UnexpectedMessage, std::string(step), {}, {}}; }
  static EngineError auth_failed() { return {Kind::AuthFailed, {}, {}, {}}; }
  static EngineError no_peer_link(std::string text) { return {Kind::NoPeerLink, std::move(text), {}, {}}; }
  static EngineError secure(std::string text) { return {Kind::Secure, std::move(text), {}, {}}; }
  static EngineError stream_closed() { return {Kind::StreamClosed, {}, {}, {}}; }
  static EngineError decode(Error e) { return {Kind::Decode, {}, {}, std::move(e)}; }
  static EngineError net(Error e) { return {Kind::Net, {}, {}, std::move(e)}; }
  static EngineError host_key_mismatch() { return {Kind::HostKeyMismatch, {}, {}, {}}; }
  static EngineError not_paired_locally() { return {Kind::NotPairedLocally, {}, {}, {}}; }
  static EngineError relay_refused(std::string text, std::string reason) {
    return {Kind::RelayRefused, std::move(text), {}, Error::text(std::move(reason))};
  }
  static EngineError host_busy(std::string text) { return {Kind::HostBusy, std::move(text), {}, {}}; }

  std::string message() const;
  // Variant name, with its payload: `Rejected { code: "x", message: "y" }`.
  std::string debug() const;
};

// A refusal with a code the application maps to a user message.
EngineError rejected(std::string code, std::string message);

// The user text of a SecurityAlert for a failed incoming connection, if any.
std::optional<std::string> security_alert_text(const Error& error);

enum class LinkPath { DirectLan, Direct, Relay };
std::string_view to_string(LinkPath path);

}  // namespace zelk::core
