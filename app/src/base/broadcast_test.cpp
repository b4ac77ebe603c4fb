#include "base/broadcast.h"

#include <QTest>

#include <memory>

using namespace zelk::app;

namespace {

// What one listener heard, in order: values as their text, the end as "end".
struct Heard {
  QStringList items;
  Subscription join(Broadcast<int>& b, QObject* context) {
    return b.listen(context, [this](const int& v) { items << QString::number(v); }, [this] { items << "end"; });
  }
};

}  // namespace

class BroadcastTest : public QObject {
  Q_OBJECT

 private slots:
  // Values and the end are queued back to back before the loop runs: every
  // listener hears all values added before the close, then the end, and
  // nothing added after it.
  void values_added_before_the_close_arrive_before_the_end() {
    Broadcast<int> b;
    QObject context;
    Heard first, second;
    first.join(b, &context);
    second.join(b, &context);
    b.add(1);
    b.add(2);
    b.close();
    b.add(3);
    b.close();
    QVERIFY(first.items.isEmpty());  // never from inside add() or close()
    QTRY_COMPARE(first.items, (QStringList{"1", "2", "end"}));
    QCOMPARE(second.items, (QStringList{"1", "2", "end"}));
    QVERIFY(!b.hasListeners());

    Heard late;
    late.join(b, &context);
    QTRY_COMPARE(late.items, QStringList{"end"});
  }

  // A closed broadcast may go away before the loop delivers: its last values
  // and its end still arrive. One that is destroyed without a close says nothing more.
  void destroying_after_a_close_still_delivers_destroying_without_one_silences() {
    QObject context;
    Heard closed, dropped;
    {
      auto b = std::make_unique<Broadcast<int>>();
      closed.join(*b, &context);
      b->add(7);
      b->close();
    }
    {
      auto b = std::make_unique<Broadcast<int>>();
      dropped.join(*b, &context);
      b->add(8);
    }
    QTRY_COMPARE(closed.items, (QStringList{"7", "end"}));
    QTest::qWait(10);
    QCOMPARE(dropped.items, QStringList{});
  }

  // Leaving, before or after the close, stops what is still on its way; a
  // listener whose context is gone hears nothing and breaks nothing.
  void a_cancelled_listener_or_a_gone_context_hears_nothing_more() {
    Broadcast<int> b;
    QObject context;
    Heard stays, leavesBeforeClose, leavesAfterClose, gone;
    stays.join(b, &context);
    auto before = leavesBeforeClose.join(b, &context);
    auto after = leavesAfterClose.join(b, &context);
    auto goneContext = std::make_unique<QObject>();
    gone.join(b, goneContext.get());
    b.add(1);
    before.cancel();
    b.close();
    after.cancel();
    after.cancel();
    goneContext.reset();
    QTRY_COMPARE(stays.items, (QStringList{"1", "end"}));
    QCOMPARE(leavesBeforeClose.items, QStringList{});
    QCOMPARE(leavesAfterClose.items, QStringList{});
    QCOMPARE(gone.items, QStringList{});
  }
};

QTEST_GUILESS_MAIN(BroadcastTest)
#include "broadcast_test.moc"
