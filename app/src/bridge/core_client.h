// The typed client of the core library: zelkAppNew and agentRequest, and the
// handle classes ZelkAppImpl (the core's application handle) and
// ZelkSessionImpl (one viewer session), one method per operation export. Each
// method binds its export (by the table's symbol and signature), encodes its
// arguments in wire order, runs one call shape and decodes the reply.
//
// THREADING: event loop only. Synchronous methods block it for the export
// call; asynchronous ones answer through a reply port on the loop.
#pragma once

#include "bridge/core_lib.h"
#include "bridge/ffi_records.h"

#include <QFuture>

#include <cstdint>
#include <memory>

namespace zelk::app {

// Owns one strong reference to a core object; releases it when destroyed.
class CoreHandle {
 public:
  CoreHandle(std::uintptr_t address, std::int64_t sizeHint, void (*release)(std::uintptr_t))
      : address_(address), sizeHint_(sizeHint), release_(release) {}
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;
  ~CoreHandle() {
    if (release_) release_(address_);
  }
  std::uintptr_t address() const { return address_; }
  std::int64_t sizeHint() const { return sizeHint_; }

 private:
  std::uintptr_t address_;
  std::int64_t sizeHint_;
  void (*release_)(std::uintptr_t);
};

class ZelkSessionImpl;

class ZelkAppImpl : public CoreHandle {
 public:
  using CoreHandle::CoreHandle;

  CoreResult<QString> myId();
  CoreResult<QString> fingerprint();
  CoreResult<QList<FfiPinnedHost>> pinnedHosts();
  CoreResult<QList<FfiPairedDevice>> pairedDevices();
  CoreResult<FfiPairingCode> startPairing();
  CoreResult<Unit> cancelPairing();
  CoreResult<bool> forgetHost(const QString& peerId);
  CoreResult<bool> unpairDevice(const QString& key);
  CoreResult<Unit> setSessionPassword(const QString& password);
  CoreResult<bool> endHostingSession();
  QFuture<CoreResult<std::shared_ptr<ZelkSessionImpl>>> connect(const QString& peerId, const QString& password);
  QFuture<CoreResult<FfiPinnedHost>> pair(const QString& peerId, const QString& code, const QString& name);
  std::shared_ptr<EventStream<FfiSessionEvent>> startHosting();
};

class ZelkSessionImpl : public CoreHandle {
 public:
  using CoreHandle::CoreHandle;

  std::shared_ptr<EventStream<FfiSessionEvent>> events();
  QFuture<CoreResult<QString>> linkPath();
  QFuture<CoreResult<Unit>> sendKey(std::uint32_t usage, bool down, std::uint32_t modifiers);
  QFuture<CoreResult<Unit>> sendPointer(double x, double y, std::int32_t button, bool down);
  QFuture<CoreResult<Unit>> sendScroll(double dx, double dy);
  QFuture<CoreResult<Unit>> sendChat(const QString& text);
  QFuture<CoreResult<Unit>> sendFile(const QString& path);
  QFuture<CoreResult<Unit>> setQuality(FfiQuality quality);
  QFuture<CoreResult<Unit>> setMonitor(std::uint32_t index);
  QFuture<CoreResult<Unit>> reboot(bool safeMode);
  QFuture<CoreResult<Unit>> disconnect();
};

QFuture<CoreResult<std::shared_ptr<ZelkAppImpl>>> zelkAppNew(const QString& rendezvous, const QString& displayName,
                                                              const QString& role, const QString& dataDir, bool personal);
QFuture<CoreResult<QString>> agentRequest(const QString& request);

}  // namespace zelk::app
