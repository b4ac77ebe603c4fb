// Small helpers for QFuture-based work on the event loop: ready values, a
// promise that can be captured by copyable callbacks, and a timer future.
//
// THREADING: event-loop thread; continuations are attached with a context
// object so they run on its thread and are dropped with it.
#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QTimer>

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

namespace zelk::app {

template <class T>
QFuture<T> ready(T value) {
  return QtFuture::makeReadyFuture(std::move(value));
}

inline QFuture<void> readyVoid() { return QtFuture::makeReadyFuture(); }

// A promise shared by copies of a callback; started on creation.
template <class T>
class SharedPromise {
 public:
  SharedPromise() : p_(std::make_shared<QPromise<T>>()) { p_->start(); }
  QFuture<T> future() const { return p_->future(); }
  template <class U>
  void finish(U&& value) const {
    if (done()) return;
    p_->addResult(std::forward<U>(value));
    p_->finish();
  }
  void finish() const
    requires std::is_void_v<T>
  {
    if (!done()) p_->finish();
  }
  bool done() const { return p_->future().isFinished(); }

 private:
  std::shared_ptr<QPromise<T>> p_;
};

// Completes after `delay` on the event loop of `context` (never when the
// context is destroyed first).
inline QFuture<void> after(QObject* context, std::chrono::milliseconds delay) {
  SharedPromise<void> p;
  QTimer::singleShot(delay, context, [p] { p.finish(); });
  return p.future();
}

}  // namespace zelk::app
