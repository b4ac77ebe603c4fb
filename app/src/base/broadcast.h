// Broadcast: a stream that any number of listeners may join. A listener hears
// only values added after it joined; a value added while nobody listens is
// lost; values reach listeners as a later step of the event loop, never from
// inside add(). close() ends every listener once, after the values added
// before it (those still on their way are delivered, also when the broadcast
// is destroyed meanwhile); adds after it are skipped. A cancelled listener
// hears nothing more.
//
// THREADING: event-loop thread only. Each listener runs in the thread of its
// context object and stops when that object is destroyed.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace zelk::app {

// A listener's place in a broadcast; cancel() leaves it (idempotent).
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void cancel() {
    if (cancel_) std::exchange(cancel_, {})();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Broadcast {
 public:
  using OnValue = std::function<void(const T&)>;
  using OnDone = std::function<void()>;

  Broadcast() = default;
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    // Still listening: silenced. Ended by close(): their last values and end still arrive.
    for (auto& [id, l] : state_->listeners) l->cancelled = true;
  }

  Subscription listen(QObject* context, OnValue onValue, OnDone onDone = {}) {
    if (state_->closed) {
      if (onDone) QMetaObject::invokeMethod(context, std::move(onDone), Qt::QueuedConnection);
      return {};
    }
    const int id = state_->nextId++;
    auto listener = std::make_shared<Listener>(QPointer<QObject>(context), std::move(onValue), std::move(onDone));
    state_->listeners.emplace(id, listener);
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<Listener> weakListener = listener;
    return Subscription([weakState, weakListener, id] {
      if (auto l = weakListener.lock()) l->cancelled = true;
      if (auto s = weakState.lock()) s->listeners.erase(id);
    });
  }

  void add(T value) {
    if (state_->closed) return;
    auto shared = std::make_shared<const T>(std::move(value));
    for (auto& [id, l] : state_->listeners) {
      if (!l->context) continue;
      QMetaObject::invokeMethod(
          l->context.data(),
          [l = l, shared] {
            if (!l->cancelled && l->onValue) l->onValue(*shared);
          },
          Qt::QueuedConnection);
    }
  }

  // The end is queued behind the values already on their way, so each
  // listener hears all of them first.
  void close() {
    if (state_->closed) return;
    state_->closed = true;
    auto listeners = std::exchange(state_->listeners, {});
    for (auto& [id, l] : listeners) {
      if (!l->context || !l->onDone) continue;
      QMetaObject::invokeMethod(
          l->context.data(),
          [l = l] {
            if (!l->cancelled) std::exchange(l->onDone, {})();
          },
          Qt::QueuedConnection);
    }
  }

  bool isClosed() const { return state_->closed; }
  bool hasListeners() const { return !state_->listeners.empty(); }

 private:
  // Shared with the deliveries on their way, which outlive a close().
  struct Listener {
    Listener(QPointer<QObject> c, OnValue v, OnDone d) : context(std::move(c)), onValue(std::move(v)), onDone(std::move(d)) {}
    QPointer<QObject> context;
    OnValue onValue;
    OnDone onDone;
    bool cancelled = false;
  };
  struct State {
    bool closed = false;
    int nextId = 0;
    std::map<int, std::shared_ptr<Listener>> listeners;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelk::app
