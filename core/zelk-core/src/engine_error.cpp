/*
 * Turns EngineError values into user-facing text (message) and a structured form for logs (debug),
 * maps some errors to security alert wording, and names link paths. For several kinds message
 * gives a fixed sentence and leaves out the detail, which debug shows together with the code.
 */
#include "zelk/core/engine_error.hpp"

#include <fmt/format.h>

namespace zelk::core {

// Kinds with a fixed sentence ignore text; Decode and Net take their text from source, and give an
// empty string when none is attached.
std::string EngineError::message() const {
  switch (kind) {
    case Kind::Rendezvous: return "rendezvous rejected the request: " + text;
    case Kind::UnexpectedMessage: return "unexpected peer message during " + text;
    case Kind::AuthFailed: return "authentication failed: key confirmation mismatch (wrong password?)";
    case Kind::NoPeerLink: return "could not establish a peer link to " + text;
    case Kind::Secure: return "secure channel error: " + text;
    case Kind::StreamClosed: return "session stream closed";
    case Kind::Decode: return "protocol decode error: " + (source ? source->message() : std::string());
    case Kind::Net: return source ? source->message() : std::string();
    case Kind::Rejected: return text;
    case Kind::HostKeyMismatch: return "this is not the PC you paired with (its identity key does not match)";
    case Kind::NotPairedLocally: return "this device is not paired with that PC yet; pair it first";
    case Kind::RelayRefused: return text;
    case Kind::HostBusy: return "that PC is in another session; try again when it ends";
  }
  // Reached only for a value outside the listed enumerators, for example one cast from an integer.
  return {};
}

std::string EngineError::debug() const {
  switch (kind) {
    // {:?} is fmt's debug format, which quotes and escapes the string, giving Rendezvous("target
    // offline").
    case Kind::Rendezvous: return fmt::format("Rendezvous({:?})", text);
    case Kind::UnexpectedMessage: return fmt::format("UnexpectedMessage({:?})", text);
    case Kind::AuthFailed: return "AuthFailed";
    case Kind::NoPeerLink: return fmt::format("NoPeerLink({:?})", text);
    case Kind::Secure: return fmt::format("Secure({:?})", text);
    case Kind::StreamClosed: return "StreamClosed";
    case Kind::Decode: return fmt::format("Decode({})", source ? source->message() : "");
    case Kind::Net: return fmt::format("Net({})", source ? source->message() : "");
    case Kind::Rejected: return fmt::format("Rejected {{ code: {:?}, message: {:?} }}", code, text);
    case Kind::HostKeyMismatch: return "HostKeyMismatch";
    case Kind::NotPairedLocally: return "NotPairedLocally";
    case Kind::RelayRefused:
      return fmt::format("RelayRefused {{ message: {:?}, reason: {:?} }}", text, source ? source->message() : "");
    case Kind::HostBusy: return fmt::format("HostBusy({:?})", text);
  }
  return {};
}

// The code comes first in the arguments, but the struct takes the message as text before code.
EngineError rejected(std::string code, std::string message) {
  return EngineError{EngineError::Kind::Rejected, std::move(message), std::move(code), {}};
}

// Only AuthFailed and Rejected produce alerts; any other kind, or an error that is not an
// EngineError, gives nullopt.
std::optional<std::string> security_alert_text(const Error& error) {
  const auto* e = error.as<EngineError>();
  if (!e) return std::nullopt;
  if (e->kind == EngineError::Kind::AuthFailed) return "A connection attempt used a wrong password or pairing code.";
  if (e->kind != EngineError::Kind::Rejected) return std::nullopt;
  if (e->code == "not_paired") return "Refused a connection from a device that is not paired with this PC.";
  if (e->code == "locked_out") return "A paired device was locked out after repeated wrong passwords.";
  if (e->code == "no_pairing") return "Refused a pairing attempt: no pairing code is active.";
  if (e->code == "bad_signature") return "Refused a connection with an invalid device signature.";
  // An unknown code still raises an alert and names the code: "declined" gives "Refused a
  // connection (declined).".
  return "Refused a connection (" + e->code + ").";
}

std::string_view to_string(LinkPath path) {
  switch (path) {
    case LinkPath::DirectLan: return "direct-lan";
    case LinkPath::Direct: return "direct";
    case LinkPath::Relay: return "relay";
  }
  return "";
}

}  // namespace zelk::core
