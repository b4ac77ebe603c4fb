// Broadcast: a stream that any number of listeners may join. A listener hears
// only values added after it joined; a value added while nobody listens is
// lost; values reach listeners as a later step of the event loop, never from
// inside add(). close() ends every listener once; adds after it are skipped.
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
  ~Broadcast() { state_->listeners.clear(); }

  Subscription listen(QObject* context, OnValue onValue, OnDone onDone = {}) {
    auto state = state_;
    const int id = state->nextId++;
    if (state->closed) {
      if (onDone) QMetaObject::invokeMethod(context, std::move(onDone), Qt::QueuedConnection);
      return {};
    }
    state->listeners.emplace(id, Listener{QPointer<QObject>(context), std::move(onValue), std::move(onDone)});
    std::weak_ptr<State> weak = state;
    return Subscription([weak, id] {
      if (auto s = weak.lock()) s->listeners.erase(id);
    });
  }

  void add(T value) {
    if (state_->closed) return;
    auto shared = std::make_shared<const T>(std::move(value));
    for (auto& [id, l] : state_->listeners) {
      if (!l.context) continue;
      std::weak_ptr<State> weak = state_;
      QMetaObject::invokeMethod(
          l.context.data(),
          [weak, id = id, shared] {
            auto s = weak.lock();
            if (!s) return;
            auto it = s->listeners.find(id);
            if (it != s->listeners.end() && it->second.onValue) it->second.onValue(*shared);
          },
          Qt::QueuedConnection);
    }
  }

  void close() {
    if (state_->closed) return;
    state_->closed = true;
    auto listeners = std::exchange(state_->listeners, {});
    for (auto& [id, l] : listeners) {
      if (l.context && l.onDone) QMetaObject::invokeMethod(l.context.data(), std::move(l.onDone), Qt::QueuedConnection);
    }
  }

  bool isClosed() const { return state_->closed; }
  bool hasListeners() const { return !state_->listeners.empty(); }

 private:
  struct Listener {
    QPointer<QObject> context;
    OnValue onValue;
    OnDone onDone;
  };
  struct State {
    bool closed = false;
    int nextId = 0;
    std::map<int, Listener> listeners;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelk::app
