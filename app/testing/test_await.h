// Test helpers: wait on the event loop for a future, and collect debug lines.
#pragma once

#include <QFuture>
#include <QStringList>
#include <QTest>

#include <mutex>

namespace zelk::app::testing {

template <class T>
T await(QFuture<T> f, int ms = 10000) {
  if (!QTest::qWaitFor([&] { return f.isFinished(); }, ms)) qFatal("future did not finish in time");
  if constexpr (!std::is_void_v<T>) return f.result();
}

// The newest child of type D under parent once it appears (dialogs open
// asynchronously; ones already closed are deleted first), or null.
template <class D>
D* waitForChild(QObject& parent, int ms = 2000) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  D* d = nullptr;
  if (!QTest::qWaitFor([&] { return (d = parent.findChild<D*>()) != nullptr; }, ms)) return nullptr;
  return d;
}

// Collects qDebug lines while alive.
class DebugLines {
 public:
  DebugLines() {
    current() = this;
    previous_ = qInstallMessageHandler(&DebugLines::handle);
  }
  ~DebugLines() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  QStringList lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.startsWith(prefix)) ++n;
    return n;
  }

 private:
  static DebugLines*& current() {
    static DebugLines* c = nullptr;
    return c;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& msg) {
    if (auto* c = current()) {
      std::lock_guard lock(c->mu_);
      c->lines_ << msg;
    }
  }
  QtMessageHandler previous_ = nullptr;
  mutable std::mutex mu_;
  QStringList lines_;
};

}  // namespace zelk::app::testing
