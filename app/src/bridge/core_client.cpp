/*
 * Builds every handle method and free function on one generic invoke: a method names its export's
 * wire op, lists argument encoders (lambdas that yield a wire value only when called) and hands
 * them to appSync, async or stream. Those check the export's call shape at compile time and pass
 * the built call, with a reply decoder, to CoreLib's callSync, callAsync or callStream. Handle
 * arguments retain the core object each time they are encoded, and handle replies become
 * shared_ptrs whose CoreHandle releases its reference when the last copy goes.
 */
#include "bridge/core_client.h"

namespace zelk::app {
namespace {

// Binds the export, then encodes the arguments (so a missing export neither
// retains a handle nor allocates a buffer) and calls it.
template <WireOp op, class... Enc>
auto invoke(Enc&&... enc) {
  using Fn = typename WireExport<op>::Fn;
  using R = std::invoke_result_t<Fn, decltype(enc())...>;
  // R is deduced from the export's signature applied to what each encoder yields, so an encoder of
  // the wrong type fails to compile.
  auto fn = CoreLib::instance().bind<op>();
  if constexpr (std::is_void_v<R>) {
    // A bind failure becomes the result's error and the export is never called.
    if (!fn) return CoreResult<void>(std::unexpected(fn.error()));
    (*fn)(enc()...);
    return CoreResult<void>();
  } else {
    if (!fn) return CoreResult<R>(std::unexpected(fn.error()));
    return CoreResult<R>((*fn)(enc()...));
  }
}

// Captures by copy, so the value is still there when the call is built later.
auto value(auto x) {
  return [x] { return x; };
}
auto flag(bool b) {
  // Booleans cross the wire as a uint8, 1 or 0.
  return [b] { return static_cast<std::uint8_t>(b ? 1 : 0); };
}
auto text(QString s) {
  // The library byte buffer is created only when the encoder runs, after the export has been
  // bound.
  return [s = std::move(s)] { return CoreLib::instance().text(s); };
}
auto appArg(std::uintptr_t a) {
  // Each run adds one reference to the app before passing its address, leaving the CoreHandle's
  // own reference untouched.
  return [a] {
    CoreLib::instance().retainApp(a);
    return a;
  };
}
auto sessionArg(std::uintptr_t a) {
  return [a] {
    CoreLib::instance().retainSession(a);
    return a;
  };
}

// none ignores the reply's content and yields Unit, for exports whose only outcome is success or
// failure.
CoreResult<Unit> none(const CoreValue&) { return Unit{}; }
CoreResult<QString> asText(const CoreValue& v) { return v.toText(); }
CoreResult<bool> asBool(const CoreValue& v) { return v.toBool(); }

template <class H>
Decoder<std::shared_ptr<H>> asHandle(void (*release)(std::uintptr_t)) {
  // The reply is read as a two-item list, address then size; a bad list or either item failing to
  // read as an int becomes the error. The new handle owns one reference, freed through `release`
  // when the last shared_ptr drops it.
  return [release](const CoreValue& v) -> CoreResult<std::shared_ptr<H>> {
    auto items = v.toList(2);
    if (!items) return std::unexpected(items.error());
    auto address = (**items)[0].toInt();
    auto size = (**items)[1].toInt();
    if (!address) return std::unexpected(address.error());
    if (!size) return std::unexpected(size.error());
    return std::make_shared<H>(static_cast<std::uintptr_t>(*address), *size, release);
  };
}

template <WireOp op, class T>
CoreResult<T> appSync(std::uintptr_t that, Decoder<T> decode, bool errorDecoder, auto... args) {
  static_assert(WireExport<op>::shape == WireShape::sync);
  // The app's own address, retained, is always the first wire argument, ahead of the method's
  // arguments.
  return CoreLib::instance().callSync<T>([&] { return invoke<op>(appArg(that), args...); }, decode, errorDecoder);
}

template <WireOp op, class T>
QFuture<CoreResult<T>> async(Decoder<T> decode, bool errorDecoder, auto... args) {
  static_assert(WireExport<op>::shape == WireShape::async);
  // callAsync supplies the reply port, which is encoded as the first wire argument.
  return CoreLib::instance().callAsync<T>(
      [=](std::int64_t port) { return invoke<op>(value(port), args...); }, std::move(decode), errorDecoder);
}

template <WireOp op>
std::shared_ptr<EventStream<FfiSessionEvent>> stream(auto handleArg) {
  static_assert(WireExport<op>::shape == WireShape::stream);
  // Wire order for streams is port, handle, then the sink name callStream passes in; events decode
  // as FfiSessionEvent records.
  return CoreLib::instance().callStream<FfiSessionEvent>(
      [=](std::int64_t port, const QString& sink) { return invoke<op>(value(port), handleArg, text(sink)); },
      &decodeRecord<FfiSessionEvent>, true);
}

}  // namespace

// ---- ZelkAppImpl ------------------------------------------------------------

CoreResult<QString> ZelkAppImpl::myId() { return appSync<WireOp::ZelkApp_my_id, QString>(address(), asText, false); }
CoreResult<QString> ZelkAppImpl::fingerprint() {
  return appSync<WireOp::ZelkApp_fingerprint, QString>(address(), asText, false);
}
CoreResult<QList<FfiPinnedHost>> ZelkAppImpl::pinnedHosts() {
  return appSync<WireOp::ZelkApp_pinned_hosts, QList<FfiPinnedHost>>(address(), &decodeRecordList<FfiPinnedHost>, false);
}
CoreResult<QList<FfiPairedDevice>> ZelkAppImpl::pairedDevices() {
  return appSync<WireOp::ZelkApp_paired_devices, QList<FfiPairedDevice>>(address(), &decodeRecordList<FfiPairedDevice>,
                                                                         false);
}
CoreResult<FfiPairingCode> ZelkAppImpl::startPairing() {
  return appSync<WireOp::ZelkApp_start_pairing, FfiPairingCode>(address(), &decodeRecord<FfiPairingCode>, true);
}
CoreResult<Unit> ZelkAppImpl::cancelPairing() {
  return appSync<WireOp::ZelkApp_cancel_pairing, Unit>(address(), none, true);
}
CoreResult<bool> ZelkAppImpl::forgetHost(const QString& peerId) {
  return appSync<WireOp::ZelkApp_forget_host, bool>(address(), asBool, true, text(peerId));
}
CoreResult<bool> ZelkAppImpl::unpairDevice(const QString& key) {
  return appSync<WireOp::ZelkApp_unpair_device, bool>(address(), asBool, true, text(key));
}
CoreResult<Unit> ZelkAppImpl::setSessionPassword(const QString& password) {
  // The core refuses an empty password with an error reply.
  return appSync<WireOp::ZelkApp_set_session_password, Unit>(address(), none, true, text(password));
}
CoreResult<bool> ZelkAppImpl::endHostingSession() {
  return appSync<WireOp::ZelkApp_end_hosting_session, bool>(address(), asBool, false);
}

QFuture<CoreResult<std::shared_ptr<ZelkSessionImpl>>> ZelkAppImpl::connect(const QString& peerId,
                                                                           const QString& password) {
  // The decoded session handle releases through the library's session release function.
  return async<WireOp::ZelkApp_connect, std::shared_ptr<ZelkSessionImpl>>(
      asHandle<ZelkSessionImpl>(CoreLib::instance().sessionRelease()), true, appArg(address()), text(peerId),
      text(password));
}

QFuture<CoreResult<FfiPinnedHost>> ZelkAppImpl::pair(const QString& peerId, const QString& code, const QString& name) {
  return async<WireOp::ZelkApp_pair, FfiPinnedHost>(&decodeRecord<FfiPinnedHost>, true, appArg(address()), text(peerId),
                                                    text(code), text(name));
}

std::shared_ptr<EventStream<FfiSessionEvent>> ZelkAppImpl::startHosting() {
  return stream<WireOp::ZelkApp_start_hosting>(appArg(address()));
}

// ---- ZelkSessionImpl ----------------------------------------------------------

std::shared_ptr<EventStream<FfiSessionEvent>> ZelkSessionImpl::events() {
  // Each call opens a new stream and retains the session once more for it.
  return stream<WireOp::ZelkSession_events>(sessionArg(address()));
}
QFuture<CoreResult<QString>> ZelkSessionImpl::linkPath() {
  return async<WireOp::ZelkSession_link_path, QString>(asText, false, sessionArg(address()));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::sendKey(std::uint32_t usage, bool down, std::uint32_t modifiers) {
  return async<WireOp::ZelkSession_send_key, Unit>(none, true, sessionArg(address()), value(usage), flag(down),
                                                   value(modifiers));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::sendPointer(double x, double y, std::int32_t button, bool down) {
  return async<WireOp::ZelkSession_send_pointer, Unit>(none, true, sessionArg(address()), value(x), value(y),
                                                       value(button), flag(down));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::sendScroll(double dx, double dy) {
  return async<WireOp::ZelkSession_send_scroll, Unit>(none, true, sessionArg(address()), value(dx), value(dy));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::sendChat(const QString& t) {
  return async<WireOp::ZelkSession_send_chat, Unit>(none, true, sessionArg(address()), text(t));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::sendFile(const QString& path) {
  return async<WireOp::ZelkSession_send_file, Unit>(none, true, sessionArg(address()), text(path));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::setQuality(FfiQuality quality) {
  // The quality crosses the wire as its int32 enum value.
  return async<WireOp::ZelkSession_set_quality, Unit>(none, true, sessionArg(address()),
                                                      value(static_cast<std::int32_t>(quality)));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::setMonitor(std::uint32_t index) {
  return async<WireOp::ZelkSession_set_monitor, Unit>(none, true, sessionArg(address()), value(index));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::reboot(bool safeMode) {
  return async<WireOp::ZelkSession_reboot, Unit>(none, true, sessionArg(address()), flag(safeMode));
}
QFuture<CoreResult<Unit>> ZelkSessionImpl::disconnect() {
  return async<WireOp::ZelkSession_disconnect, Unit>(none, true, sessionArg(address()));
}

// ---- free functions -------------------------------------------------------------

QFuture<CoreResult<std::shared_ptr<ZelkAppImpl>>> zelkAppNew(const QString& rendezvous, const QString& displayName,
                                                              const QString& role, const QString& dataDir, bool personal) {
  // No handle argument, since this call creates the app; `personal` is sent as a flag.
  return async<WireOp::zelk_app_new, std::shared_ptr<ZelkAppImpl>>(
      asHandle<ZelkAppImpl>(CoreLib::instance().appRelease()), true, text(rendezvous), text(displayName), text(role),
      text(dataDir), flag(personal));
}

QFuture<CoreResult<QString>> agentRequest(const QString& request) {
  // The request goes as text and the reply is decoded as text.
  return async<WireOp::agent_request, QString>(asText, true, text(request));
}

}  // namespace zelk::app
