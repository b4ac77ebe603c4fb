// Plain values that pass between the remote services and the screens.
// Date-times are local times made from Unix time.
#pragma once

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zelk::app {

// A PC this device paired with and can connect to.
struct PinnedPc {
  QString id;  // nine digits, no spaces
  QString name;
  QString fingerprint;
  bool operator==(const PinnedPc&) const = default;
};

// A device that paired with this PC.
struct PairedDeviceInfo {
  QString key;  // 64 lowercase hex characters
  QString fingerprint;
  QString name;
  QDateTime pairedAt;
  std::optional<QDateTime> lastSeen;
  bool operator==(const PairedDeviceInfo&) const = default;
};

struct PairingCodeInfo {
  QString code;  // "1234 5678"
  QDateTime expiresAt;
};

// A technician asks to be let in.
struct HostEvent {
  QString title;  // "Technician " + name
  QString name;
};

struct HostSessionState {
  bool active = false;
  QString peerName;
  bool operator==(const HostSessionState&) const = default;
};

struct SessionStats {
  double fps = 0;
  int rttMs = 0;
  int kbps = 0;
};

struct ChatMessage {
  QString text;
  QDateTime time;
  bool mine = false;
};

enum class FileTransferState { progress, done, failed };

// One snapshot of a transfer; a transfer yields a series with one id.
struct FileTransfer {
  QString id;
  QString name;
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool incoming = false;
  FileTransferState state = FileTransferState::progress;
  std::optional<QString> path;
  std::optional<QString> error;

  std::optional<double> fraction() const {
    if (total < 1) return std::nullopt;
    return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
  }
};

enum class SecurityNoticeKind { paired, alert };

struct SecurityNotice {
  SecurityNoticeKind kind = SecurityNoticeKind::alert;
  QString text;
  bool operator==(const SecurityNotice&) const = default;
};

// In the order of the core's quality index 0, 1, 2.
enum class QualityPreset { speed, balanced, quality };

inline QDateTime fromUnixSeconds(std::int64_t s) { return QDateTime::fromSecsSinceEpoch(s); }
inline QDateTime fromUnixMillis(std::int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms); }

}  // namespace zelk::app
