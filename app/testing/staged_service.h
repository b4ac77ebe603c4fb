// StagedService: the demonstration service with failures a test can stage.
// Every call goes to a MockRemoteService unless a stage for it is set.
#pragma once

#include "service/mock_remote_service.h"

#include <QPromise>
#include <QStringList>

#include <optional>

namespace zelk::app::testing {

class StagedService : public RemoteService {
 public:
  explicit StagedService(MockTimings timings = {}) : mock(timings) {}
  MockRemoteService mock;
  // When one of these refusals is set, its call returns a ready future that already holds this
  // error, and the mock is never reached.
  std::optional<ZelkError> refusePassword;
  std::optional<ZelkError> refuseUnpair;
  std::optional<ZelkError> refuseConnect;
  std::optional<ZelkError> refusePairing;
  std::optional<ZelkError> refuseCancelPairing;
  std::optional<QString> id;  // answer to myId instead of the mock's
  QStringList passwords;      // every setSessionPassword
  int myIdCalls = 0;
  // Both counters go up before any staged answer is checked, so refused calls and staged answers
  // are counted too.
  int cancelPairingCalls = 0;
  std::optional<bool> endAnswer;            // answer to endHostSession instead of the mock's
  std::optional<PairingCodeInfo> code;      // answer to startPairing instead of the mock's
  // While this is set, each fingerprint call starts this promise and hands out its future. The
  // future finishes only when the test reports a result on the promise.
  std::optional<QPromise<QString>> heldFingerprint;  // answered when the test says

  QFuture<QString> myId() override {
    ++myIdCalls;
    // The id takes precedence over the mock, but myIdCalls has already counted the call either
    // way.
    return id ? QtFuture::makeReadyFuture(*id) : mock.myId();
  }
  QFuture<QString> fingerprint() override {
    if (heldFingerprint) {
      heldFingerprint->start();
      return heldFingerprint->future();
    }
    return mock.fingerprint();
  }
  QFuture<QList<PinnedPc>> myPcs() override { return mock.myPcs(); }
  QFuture<QList<PairedDeviceInfo>> pairedDevices() override { return mock.pairedDevices(); }
  QFuture<bool> endHostSession() override {
    return endAnswer ? QtFuture::makeReadyFuture(*endAnswer) : mock.endHostSession();
  }
  QFuture<Outcome<PinnedPc>> pairWithPc(const QString& code, const QString& pcId, const QString& name) override {
    return mock.pairWithPc(code, pcId, name);
  }
  QFuture<Done> forgetPc(const QString& pcId) override { return mock.forgetPc(pcId); }
  QFuture<Outcome<SessionPtr>> connect(const QString& pcId, const QString& password) override {
    if (refuseConnect) return QtFuture::makeReadyFuture(Outcome<SessionPtr>(std::unexpected(*refuseConnect)));
    return mock.connect(pcId, password);
  }
  QFuture<Outcome<PairingCodeInfo>> startPairing() override {
    // A refusal is checked before a staged code, so when both are set the call fails.
    if (refusePairing) return QtFuture::makeReadyFuture(Outcome<PairingCodeInfo>(std::unexpected(*refusePairing)));
    if (code) return QtFuture::makeReadyFuture(Outcome<PairingCodeInfo>(*code));
    return mock.startPairing();
  }
  QFuture<Done> cancelPairing() override {
    ++cancelPairingCalls;
    if (refuseCancelPairing) return QtFuture::makeReadyFuture(Done(std::unexpected(*refuseCancelPairing)));
    return mock.cancelPairing();
  }
  QFuture<Done> unpairDevice(const QString& key) override {
    if (refuseUnpair) return QtFuture::makeReadyFuture(Done(std::unexpected(*refuseUnpair)));
    return mock.unpairDevice(key);
  }
  QFuture<Done> setSessionPassword(const QString& password) override {
    // The password is recorded before the refusal check, so a test can see attempts that were
    // refused as well as ones the mock accepted.
    passwords << password;
    if (refusePassword) return QtFuture::makeReadyFuture(Done(std::unexpected(*refusePassword)));
    return mock.setSessionPassword(password);
  }
  // These three broadcasts are the mock's own, so anything the mock emits reaches listeners of
  // this service unchanged.
  Broadcast<HostEvent>& hostEvents() override { return mock.hostEvents(); }
  Broadcast<HostSessionState>& hostSession() override { return mock.hostSession(); }
  Broadcast<SecurityNotice>& securityNotices() override { return mock.securityNotices(); }
  // Only the mock is disposed, and the staged fields keep their values.
  void dispose() override { mock.dispose(); }
};

}  // namespace zelk::app::testing
