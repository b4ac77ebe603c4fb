// CoreLib: the application's side of the core library boundary. It finds and
// loads libzelk_ffi.so (never linked), checks the library's build digest
// before anything else is bound, installs the post function, binds each
// operation export by name on its first use, and runs the three call shapes
// (synchronous, asynchronous on a reply port, stream on a sink port).
//
// THREADING: event loop only, except PortRegistry::post, which the library
// calls from its own threads. Synchronous calls block the loop for the call.
#pragma once

#include "bridge/core_error.h"
#include "bridge/core_value.h"
#include "bridge/core_wire.h"
#include "bridge/event_stream.h"
#include "bridge/port_registry.h"

#include <QDebug>
#include <QFuture>
#include <QPromise>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace zelk::app {

using Unit = std::monostate;

template <class T>
using Decoder = std::function<CoreResult<T>(const CoreValue&)>;

// An opened library and how it was found (for diagnostics).
struct LoadedLibrary {
  void* handle = nullptr;
  QString description;
};

class CoreLib {
 public:
  static constexpr const char* kFileName = "libzelk_ffi.so";
  // Names the folder the default loader looks in first.
  static constexpr const char* kLibraryDirEnv = "ZELK_FFI_LIBRARY_DIR";

  static CoreLib& instance();

  // The location rule: the program's folder, then target/{release,debug}
  // below the current folder and its parent. Nothing found: no library.
  static CoreResult<std::optional<LoadedLibrary>> locateLibrary(const QString& programDir, const QString& currentDir);
  static CoreResult<LoadedLibrary> defaultLoad(const QString& currentDir);
  static CoreResult<LoadedLibrary> load(const QString& path, const QString& description);

  // Checks the digest, installs the post function. Fails without side effects.
  CoreResult<void> init(std::optional<LoadedLibrary> library);
  bool initialized() const { return entry_ != nullptr; }
  // The digest compiled into this application.
  static std::int32_t appDigest();

  // ---- what the typed client uses ----
  CoreResult<void*> lookup(const char* symbol, std::size_t slot);

  template <WireOp op>
  CoreResult<typename WireExport<op>::Fn> bind() {
    auto p = lookup(WireExport<op>::symbol, static_cast<std::size_t>(op));
    if (!p) return std::unexpected(p.error());
    return reinterpret_cast<typename WireExport<op>::Fn>(*p);
  }

  // A text argument: a library buffer the export takes over.
  zk_byte_buffer* text(const QString& s);
  void retainApp(std::uintptr_t address);
  void retainSession(std::uintptr_t address);
  void (*appRelease() const)(std::uintptr_t) { return entry_ ? entry_->appRelease : nullptr; }
  void (*sessionRelease() const)(std::uintptr_t) { return entry_ ? entry_->sessionRelease : nullptr; }

  template <class T>
  CoreResult<T> callSync(const std::function<CoreResult<zk_value*>()>& call, const Decoder<T>& decode, bool errorDecoder);

  template <class T>
  QFuture<CoreResult<T>> callAsync(const std::function<CoreResult<void>(std::int64_t port)>& call, Decoder<T> decode,
                                   bool errorDecoder);

  template <class T>
  std::shared_ptr<EventStream<T>> callStream(
      const std::function<CoreResult<void>(std::int64_t port, const QString& sink)>& call, Decoder<T> decode,
      bool errorDecoder);

  // Reads a reply [action, payload?] by the reply rules.
  template <class T>
  static CoreResult<T> decodeReply(const CoreValue& reply, const Decoder<T>& decode, bool errorDecoder);

  static CoreError notInitialised();


 private:
  struct Entry {
    LoadedLibrary library;
    std::unique_ptr<QObject> dispatcher;
    zk_byte_buffer* (*newByteBuffer)(std::int32_t) = nullptr;
    void (*appRetain)(std::uintptr_t) = nullptr;
    void (*sessionRetain)(std::uintptr_t) = nullptr;
    void (*appRelease)(std::uintptr_t) = nullptr;
    void (*sessionRelease)(std::uintptr_t) = nullptr;
    void (*freeSyncResult)(zk_value*) = nullptr;
    std::array<void*, static_cast<std::size_t>(WireOp::count_)> bound{};
  };
  std::unique_ptr<Entry> entry_;
};

// ---- templates ---------------------------------------------------------------

template <class T>
CoreResult<T> CoreLib::decodeReply(const CoreValue& reply, const Decoder<T>& decode, bool errorDecoder) {
  const auto* items = reply.list();
  if (!items || items->empty())
    return std::unexpected(CoreError{CoreError::Kind::Protocol, QStringLiteral("malformed reply: ") + reply.describe()});
  const auto action = (*items)[0].toInt();
  if (!action) return std::unexpected(action.error());
  static const CoreValue kNull;
  const CoreValue& payload = items->size() > 1 ? (*items)[1] : kNull;
  switch (*action) {
    case 0: return decode(payload);
    case 1: {
      if (!errorDecoder)
        return std::unexpected(CoreError{CoreError::Kind::Protocol,
                                         QStringLiteral("error reply for an operation without an error decoder: ") + reply.describe()});
      auto text = payload.toText();
      if (!text) return std::unexpected(text.error());
      return std::unexpected(CoreError{CoreError::Kind::Core, *text});
    }
    case 2: return std::unexpected(CoreError{CoreError::Kind::Protocol, QStringLiteral("end of stream on a reply port")});
    case 3: {
      auto text = payload.toText();
      return std::unexpected(CoreError{CoreError::Kind::Fault, text ? *text : payload.describe()});
    }
    default:
      return std::unexpected(
          CoreError{CoreError::Kind::Protocol, QStringLiteral("Unsupported message (action=%1)").arg(*action)});
  }
}

template <class T>
CoreResult<T> CoreLib::callSync(const std::function<CoreResult<zk_value*>()>& call, const Decoder<T>& decode,
                                bool errorDecoder) {
  if (!entry_) return std::unexpected(notInitialised());
  auto reply = call();
  if (!reply)
    return std::unexpected(CoreError{CoreError::Kind::Fault, QStringLiteral("EXECUTE_SYNC_ABORT ") + reply.error().message});
  auto value = CoreValue::fromC(*reply);
  entry_->freeSyncResult(*reply);
  return decodeReply(value, decode, errorDecoder);
}

template <class T>
QFuture<CoreResult<T>> CoreLib::callAsync(const std::function<CoreResult<void>(std::int64_t)>& call, Decoder<T> decode,
                                          bool errorDecoder) {
  if (!entry_) return QtFuture::makeReadyFuture(CoreResult<T>(std::unexpected(notInitialised())));
  auto promise = std::make_shared<QPromise<CoreResult<T>>>();
  promise->start();
  auto future = promise->future();
  const auto port = PortRegistry::instance().open(
      entry_->dispatcher.get(),
      [promise, decode = std::move(decode), errorDecoder](CoreValue reply) {
        promise->addResult(decodeReply(reply, decode, errorDecoder));
        promise->finish();
      },
      true);
  if (auto started = call(port); !started) {
    PortRegistry::instance().close(port);
    promise->addResult(CoreResult<T>(std::unexpected(started.error())));
    promise->finish();
  }
  return future;
}

template <class T>
std::shared_ptr<EventStream<T>> CoreLib::callStream(
    const std::function<CoreResult<void>(std::int64_t, const QString&)>& call, Decoder<T> decode, bool errorDecoder) {
  auto stream = std::make_shared<EventStream<T>>();
  if (!entry_) {
    stream->fail(notInitialised());
    return stream;
  }
  const auto sink = PortRegistry::instance().open(
      entry_->dispatcher.get(),
      [stream, decode, errorDecoder](CoreValue message) {
        const auto* items = message.list();
        if (items && !items->empty() && (*items)[0].toInt().value_or(-1) == 2) return stream->end();
        auto event = decodeReply(message, decode, errorDecoder);
        if (event) stream->push(std::move(*event));
        else stream->fail(event.error());
      },
      false);
  stream->setPort(sink);
  // The starting call's own reply is read and dropped; a failure only reaches the log.
  auto startReply = callAsync<Unit>(
      [&](std::int64_t port) { return call(port, QString::number(sink)); },
      [](const CoreValue&) -> CoreResult<Unit> { return Unit{}; }, true);
  startReply.then(entry_->dispatcher.get(), [](const CoreResult<Unit>& r) {
    if (!r) qWarning().noquote() << "[zelk-ffi] stream start failed:" << r.error().toString();
  });
  if (startReply.isFinished() && !startReply.result()) stream->fail(startReply.result().error());
  return stream;
}

}  // namespace zelk::app
