/*
 * Tests RemoteVideoView through a Fixture that owns a Broadcast, shows the view at a given size,
 * and records every pointer and key callback into lists. Fixture::frame publishes an image and
 * processes events until the view has stored it. The tests check where pointer positions land in
 * the fitted picture, the guard for empty views, wheel and trackpad scaling, release handling for
 * buttons and keys, and the placeholder shown before the first picture.
 */
#include "widgets/remote_video_view.h"

#include "util/hid_usage.h"

#include <QTest>
#include <QWheelEvent>

#include <cmath>

using namespace zelk::app;

namespace {

struct Pointer {
  double x, y;
  int buttons;
  double scroll;
};
struct Key {
  quint32 usage;
  bool down;
  quint32 mods;
  bool operator==(const Key&) const = default;
};

// pointers and keys are declared before view, so they exist when its callbacks first run, and they
// outlive it when the view's destructor sends its key releases.
struct Fixture {
  Broadcast<QImage> frames;
  QList<Pointer> pointers;
  QList<Key> keys;
  RemoteVideoView view{frames, "PC 1",
                       [this](double x, double y, int b, double s) { pointers << Pointer{x, y, b, s}; },
                       [this](quint32 u, bool d, quint32 m) { keys << Key{u, d, m}; }};
  Fixture(int w, int h) {
    view.resize(w, h);
    view.show();
  }
  void frame(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::blue);
    frames.add(img);
    // qWaitFor processes events for up to 1000 ms; if the image never reaches the view, the test
    // aborts.
    if (!QTest::qWaitFor([&] { return !view.frame().isNull(); }, 1000)) qFatal("no frame");
  }
};

// Each constant is the evdev code in its comment plus 8: 30 + 8 = 38 and 42 + 8 = 50.
constexpr quint32 kA = 38;      // X11 keycode of A (evdev 30)
constexpr quint32 kShift = 50;  // left shift (evdev 42)

}  // namespace

class RemoteVideoViewTest : public QObject {
  Q_OBJECT
 private slots:
  void pointer_maps_into_the_fitted_picture() {
    Fixture f(100, 100);
    // Before any picture: the whole view.
    QTest::mouseMove(&f.view, QPoint(25, 75));
    QVERIFY(!f.pointers.isEmpty());
    // With no image the whole 100x100 view is the picture, so (25, 75) maps to 0.25 and 0.75.
    QCOMPARE(f.pointers.last().x, 0.25);
    QCOMPARE(f.pointers.last().y, 0.75);
    f.frame(160, 90);
    // The scale is 100 / 160 = 0.625, which makes the height 90 × 0.625 = 56.25 and the top (100 −
    // 56.25) / 2 = 21.875.
    QCOMPARE(f.view.pictureRect(), QRectF(0, 21.875, 100, 56.25));
    QTest::mouseMove(&f.view, QPoint(50, 10));
    QCOMPARE(f.pointers.last().x, 0.5);
    // y=10 is above the picture, so it clamps to 0, while x is 50 / 100 = 0.5.
    QCOMPARE(f.pointers.last().y, 0.0);
    QTest::mousePress(&f.view, Qt::LeftButton, {}, QPoint(50, 50));
    // (50 − 21.875) / 56.25 = 0.5.
    QCOMPARE(f.pointers.last().y, 0.5);
    QCOMPARE(f.pointers.last().buttons, 1);
    QTest::mouseRelease(&f.view, Qt::LeftButton, {}, QPoint(50, 50));
    QCOMPARE(f.pointers.last().buttons, 0);
  }

  void an_empty_view_never_gives_nan() {
    Fixture f(100, 100);
    f.frame(160, 90);
    // With no area, pictureRect is empty, so any pointer sent now gets 0.5 for both coordinates;
    // the loop checks every recorded pointer.
    f.view.resize(0, 0);
    QTest::mouseMove(&f.view, QPoint(0, 0));
    for (const Pointer& p : f.pointers) QVERIFY(std::isfinite(p.x) && std::isfinite(p.y));
  }

  void wheel_turns_the_same_way_on_the_remote_pc_and_drops_horizontal() {
    // Positive scroll is up on the remote PC (X buttons 4); Qt's angle delta
    // is positive for a turn away from the user, which scrolls up.
    const struct {
      QPoint angle;
      QList<double> sent;
    } cases[] = {
        {QPoint(0, 120), {2.0}},    // one notch up
        {QPoint(0, -120), {-2.0}},  // one notch down
        {QPoint(0, 60), {1.0}},     // half a notch (fine wheels)
        {QPoint(120, 0), {}},       // horizontal only: nothing
    };
    for (const auto& c : cases) {
      Fixture f(100, 100);
      const QPointF at(50, 50);
      // NoScrollPhase with no pixel delta sends the event down the angle-delta path: 120 / 60 = 2
      // and 60 / 60 = 1.
      QWheelEvent e(at, f.view.mapToGlobal(at), {}, c.angle, Qt::NoButton, {}, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(&f.view, &e);
      QList<double> sent;
      for (const Pointer& p : f.pointers) sent << p.scroll;
      // Each case has a fresh fixture, so only that one event's scroll values are compared.
      QCOMPARE(sent, c.sent);
    }
  }

  void pointer_up_always_sends_no_buttons() {
    Fixture f(100, 100);
    const QPointF at(40, 40);
    auto send = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) {
      QMouseEvent e(type, at, f.view.mapToGlobal(at), button, held, {});
      QCoreApplication::sendEvent(&f.view, &e);
      return f.pointers.last().buttons;
    };
    QCOMPARE(send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton), 1);
    // The second press reports both buttons held, giving 1 | 2 = 3.
    QCOMPARE(send(QEvent::MouseButtonPress, Qt::RightButton, Qt::LeftButton | Qt::RightButton), 3);
    // The right button comes up while the event still reports the left one.
    QCOMPARE(send(QEvent::MouseButtonRelease, Qt::RightButton, Qt::LeftButton), 0);
  }

  void trackpad_pan_accumulates_to_six() {
    Fixture f(100, 100);
    const QPointF at(50, 50);
    auto pan = [&](Qt::ScrollPhase phase, double dy) {
      QWheelEvent e(at, f.view.mapToGlobal(at), QPoint(0, int(dy * 2)), QPoint(0, int(dy * 2)), Qt::NoButton, {}, phase,
                    false);
      QCoreApplication::sendEvent(&f.view, &e);
    };
    // This event carries no delta, so it takes the angle path and returns without sending
    // anything.
    pan(Qt::ScrollBegin, 0);
    pan(Qt::ScrollUpdate, 1.25);  // 2 px each: pixel deltas are whole
    pan(Qt::ScrollUpdate, 1.25);
    // 2 + 2 = 4 px is still below 6, so nothing has been sent.
    QCOMPARE(f.pointers.size(), 0);
    pan(Qt::ScrollUpdate, 1.25);
    QCOMPARE(f.pointers.size(), 1);
    // The third update brings the total to 6 px, which is sent as 6 / 60 and then reset.
    QCOMPARE(f.pointers.last().scroll, 6.0 / 60);
  }

  void keys_as_hid_usages_released_on_focus_loss() {
    QCOMPARE(hidUsageFromX11Keycode(kA), std::optional<quint32>(0x70004));
    QCOMPARE(hidUsageFromX11Keycode(0), std::nullopt);
    Fixture f(100, 100);
    f.view.key(kShift, true, Qt::ShiftModifier);
    f.view.key(kA, true, Qt::ShiftModifier);
    f.view.key(kA, true, Qt::ShiftModifier);  // repeat
    // The repeated press of A is sent again. The Shift modifier becomes bit 1 in every entry.
    QCOMPARE(f.keys, (QList<Key>{{0x700E1, true, 1}, {0x70004, true, 1}, {0x70004, true, 1}}));
    f.keys.clear();
    f.view.releaseKeys();  // what losing the focus does
    // Releases come in press order, each with modifiers 0.
    QCOMPARE(f.keys, (QList<Key>{{0x700E1, false, 0}, {0x70004, false, 0}}));
    f.keys.clear();
    // A's usage is no longer in held_, so the release is dropped.
    f.view.key(kA, false, {});  // its press was already released
    QVERIFY(f.keys.isEmpty());
  }

  void placeholder_until_the_first_picture() {
    Fixture f(100, 100);
    QVERIFY(!f.view.live());
    QCOMPARE(f.view.bandText(), QString::fromUtf8("Connecting to PC 1…"));
    // The dark gradient, not plain black, and a glow that keeps moving.
    const QImage shot = f.view.grab().toImage();
    const QColor corner = shot.pixelColor(0, 0);
    // The top-left pixel should be the gradient's start colour; the tolerance of 2 per channel
    // allows for slight blending.
    QVERIFY2(std::abs(corner.red() - 0x0B) <= 2 && std::abs(corner.green() - 0x12) <= 2 && std::abs(corner.blue() - 0x20) <= 2,
             qPrintable(corner.name()));
    const double before = f.view.phase();
    // QTRY_VERIFY keeps processing events until the animation has moved on.
    QTRY_VERIFY(f.view.phase() != before);

    // Frame events without images: live, still the placeholder.
    f.frames.add(QImage());
    QTRY_VERIFY(f.view.live());
    QVERIFY(f.view.frame().isNull());
    QCOMPARE(f.view.bandText(), QString::fromUtf8("Live · PC 1"));
  }
};

QTEST_MAIN(RemoteVideoViewTest)
#include "remote_video_view_test.moc"
