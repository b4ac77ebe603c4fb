// EventStream: the single-subscription stream over a sink port. It buffers
// what arrives until its one listener joins, so nothing posted between the
// call and the subscription is lost; it ends after an error or the core's
// end-of-stream reply, and closes its port when it ends or is cancelled (the
// library's next post then fails, telling it the receiver is gone).
//
// THREADING: event loop only (the port delivers there).
#pragma once

#include "bridge/core_error.h"
#include "bridge/port_registry.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <variant>

namespace zelk::app {

template <class T>
class EventStream : public std::enable_shared_from_this<EventStream<T>> {
 public:
  using OnEvent = std::function<void(const T&)>;
  using OnError = std::function<void(const CoreError&)>;
  using OnDone = std::function<void()>;

  void setPort(std::int64_t port) { port_ = port; }

  void listen(QObject* context, OnEvent onEvent, OnError onError, OnDone onDone) {
    if (listening_) return;
    listening_ = true;
    context_ = context;
    onEvent_ = std::move(onEvent);
    onError_ = std::move(onError);
    onDone_ = std::move(onDone);
    QMetaObject::invokeMethod(context, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->flush();
    }, Qt::QueuedConnection);
  }

  void cancel() {
    closePort();
    cancelled_ = true;
    buffer_.clear();
    onEvent_ = {};
    onError_ = {};
    onDone_ = {};
  }

  // Fed by the sink port.
  void push(T value) { feed(Item{std::move(value)}); }
  void fail(CoreError error) {
    closePort();
    feed(Item{std::move(error)});
  }
  void end() {
    closePort();
    feed(Item{End{}});
  }

 private:
  struct End {};
  using Item = std::variant<T, CoreError, End>;

  void feed(Item item) {
    if (cancelled_ || finished_) return;
    if (std::holds_alternative<CoreError>(item) || std::holds_alternative<End>(item)) finished_ = true;
    buffer_.push_back(std::move(item));
    if (listening_ && context_) flush();
  }

  void flush() {
    auto keep = this->shared_from_this();
    while (!buffer_.empty() && !cancelled_) {
      Item item = std::move(buffer_.front());
      buffer_.pop_front();
      if (auto* v = std::get_if<T>(&item)) {
        if (onEvent_) onEvent_(*v);
      } else if (auto* e = std::get_if<CoreError>(&item)) {
        if (onError_) onError_(*e);
        if (onDone_) onDone_();
      } else if (onDone_) {
        onDone_();
      }
    }
  }

  void closePort() {
    if (port_) PortRegistry::instance().close(port_);
    port_ = 0;
  }

  std::int64_t port_ = 0;
  bool listening_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  QPointer<QObject> context_;
  OnEvent onEvent_;
  OnError onError_;
  OnDone onDone_;
  std::deque<Item> buffer_;
};

}  // namespace zelk::app
