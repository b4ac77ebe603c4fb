// Every screen as a person sees it, in the light and the dark look, at a
// wide (1300 px) and a narrow (400 px) window: each is rendered and kept as a
// picture under <build>/artifacts/screens/, every text on it must be drawable
// by the installed fonts (no empty boxes), and the texts that carry a state
// must come out in their colours. The looks that are easy to lose are checked
// on the rendered pixels or the widgets themselves: the lines of a PC entry
// and their fonts, entries that line up, outlined and filled navigation
// icons, window titles and themed buttons, and focus that shows only while
// the keyboard moves it.
#include "screens/add_pc_screen.h"
#include "screens/personal_home_screen.h"
#include "screens/personal_settings_screen.h"
#include "screens/session_screen.h"
#include "service/mock_remote_service.h"
#include "settings/app_state.h"
#include "staged_service.h"
#include "legibility.h"
#include "test_await.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/monospace_font.h"
#include "ui/navigation_bar.h"
#include "ui/root_shell.h"
#include "ui/startup.h"
#include "widgets/access_password_dialog.h"
#include "widgets/chat_panel.h"
#include "widgets/confirm_dialog.h"
#include "widgets/connect_password_dialog.h"
#include "widgets/my_pcs_panel.h"
#include "widgets/paired_devices_list.h"
#include "widgets/pairing_dialog.h"
#include "widgets/this_pc_panel.h"
#include "widgets/toggle_switch.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFontInfo>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>
#include <map>

using namespace zelk::app;
using zelk::app::testing::await;
using zelk::app::testing::outlineCrossing;
using zelk::app::testing::ringCrossing;
using zelk::app::testing::unevenAdvances;
using zelk::app::testing::StagedService;
using namespace std::chrono_literals;

namespace {

QString artifacts() {
  const QString dir = qEnvironmentVariable("ZELK_TEST_BIN_DIR", QDir::tempPath()) + QStringLiteral("/artifacts/screens");
  QDir().mkpath(dir);
  return dir;
}

// Texts whose glyphs no installed font has (each would show as a box).
QStringList boxes(QWidget* root) {
  QStringList out;
  auto check = [&](const QString& raw, const QFont& font, const QString& where) {
    QString text = raw;
    text.replace(u'\n', QChar::LineSeparator);
    if (text.trimmed().isEmpty()) return;
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns())
      for (quint32 g : run.glyphIndexes())
        if (g == 0) return void(out << where + QStringLiteral(": ") + raw);
  };
  QList<QWidget*> all = root->findChildren<QWidget*>();
  all << root;
  for (QWidget* w : all) {
    if (!w->isVisibleTo(root) && w != root) continue;
    if (w->isWindow()) check(w->windowTitle(), w->font(), QStringLiteral("title"));
    if (auto* l = qobject_cast<QLabel*>(w)) check(l->text(), l->font(), w->objectName());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) check(b->text(), b->font(), w->objectName());
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      check(e->text(), e->font(), w->objectName());
      check(e->placeholderText(), e->font(), w->objectName());
    }
  }
  return out;
}

// The colour of a widget's text as drawn in its window: of the pixels there,
// the one furthest from the background (the commonest colour), which is where
// a glyph covers a whole pixel.
QColor inkOf(QWidget* w) {
  const QImage img = w->window()->grab(QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size())).toImage();
  std::map<QRgb, int> count;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ++count[img.pixel(x, y) | 0xFF000000];
  QRgb back = 0;
  int most = 0;
  for (auto [c, n] : count)
    if (n > most) most = n, back = c;
  auto distance = [&](QRgb c) {
    return std::abs(qRed(c) - qRed(back)) + std::abs(qGreen(c) - qGreen(back)) + std::abs(qBlue(c) - qBlue(back));
  };
  QRgb ink = back;
  for (auto [c, n] : count)
    if (distance(c) > distance(ink)) ink = c;
  return QColor(ink);
}

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= 30;
}

}  // namespace

// Checks on what the gallery renders; named apart from the helpers above.
namespace gallery_looks {

QImage shot(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Pixels of `area` that stand out from the colour at its top-left corner,
// and of those the ones whose eight neighbours stand out too: the inside of a
// filled shape, where an outlined one is hollow.
std::pair<int, int> inkPixels(const QImage& img, const QRect& area) {
  const QRgb back = img.pixel(area.topLeft());
  auto ink = [&](int x, int y) {
    const QRgb c = img.pixel(x, y);
    return std::abs(qRed(c) - qRed(back)) + std::abs(qGreen(c) - qGreen(back)) + std::abs(qBlue(c) - qBlue(back)) > 90;
  };
  int all = 0, inner = 0;
  for (int y = area.top() + 1; y < area.bottom(); ++y)
    for (int x = area.left() + 1; x < area.right(); ++x) {
      if (!ink(x, y)) continue;
      ++all;
      bool surrounded = true;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) surrounded = surrounded && ink(x + dx, y + dy);
      inner += surrounded;
    }
  return {all, inner};
}

// Where a navigation destination draws its 24-pixel icon (centred in the
// pill at the top), at the grab's pixel ratio.
QRect navIconArea(const QImage& img, const QWidget* d) {
  const qreal r = img.devicePixelRatio();
  return QRectF((d->width() / 2.0 - 12) * r, 10 * r, 24 * r, 24 * r).toRect();
}

// The visible labels inside `w`, top to bottom.
QList<QLabel*> labelsDown(QWidget* w) {
  QList<QLabel*> out;
  for (QLabel* l : w->findChildren<QLabel*>())
    if (l->isVisibleTo(w) && !l->text().isEmpty()) out << l;
  std::sort(out.begin(), out.end(), [w](QLabel* a, QLabel* b) { return a->mapTo(w, QPoint()).y() < b->mapTo(w, QPoint()).y(); });
  return out;
}

// The visible widget (a label or a button) whose text is exactly `text`.
QWidget* showing(QWidget* root, const QString& text) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    if (auto* l = qobject_cast<QLabel*>(w); l && l->text() == text) return l;
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->text() == text && !b->findChild<QLabel*>()) return b;
  }
  return nullptr;
}

// Push buttons that take none of the theme's button styles.
QStringList unthemedButtons(QWidget* root) {
  QStringList out;
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(root)) continue;
    bool themed = false;
    for (const char* style : {"filled", "tonal", "textButton", "danger", "entry"}) themed |= b->property(style).toBool();
    if (!themed) out << QStringLiteral("%1: \"%2\" (%3)").arg(root->windowTitle(), b->text(), b->objectName());
  }
  return out;
}

// Whether a window of the class is shown now (no waiting: for its absence).
bool isOpen(const char* className) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits(className) && w->isVisible()) return true;
  return false;
}

// Where a checkbox draws its box (with the room round it), in its own
// coordinates.
QRect checkBoxIndicator(QCheckBox* c) {
  QStyleOptionButton box;
  box.initFrom(c);
  return c->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &box, c);
}

QWidget* openWindow(const char* className) {
  QWidget* found = nullptr;
  (void)QTest::qWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits(className) && w->isVisible()) found = w;
    return found != nullptr;
  }, 2000);
  return found;
}

// The window's y of the first row of a widget's pixels that holds ink (a
// pixel far from the widget's commonest colour): where its text begins.
int inkTop(QWidget* w) {
  const QImage img = w->window()->grab(QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size())).toImage();
  std::map<QRgb, int> count;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ++count[img.pixel(x, y) | 0xFF000000];
  const QRgb back = std::max_element(count.begin(), count.end(), [](auto a, auto b) { return a.second < b.second; })->first;
  const qreal r = img.devicePixelRatio();
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb c = img.pixel(x, y);
      if (std::abs(qRed(c) - qRed(back)) + std::abs(qGreen(c) - qGreen(back)) + std::abs(qBlue(c) - qBlue(back)) > 200)
        return w->mapTo(w->window(), QPoint()).y() + qRound(y / r);
    }
  return -1;
}

}  // namespace gallery_looks

namespace {

struct Look {
  const char* name;
  bool dark;
  Theme theme() const { return dark ? AppTheme::dark() : AppTheme::light(); }
};
constexpr Look kLooks[] = {{"light", false}, {"dark", true}};
constexpr int kWidths[] = {1300, 400};

}  // namespace

class ScreenGalleryTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::shared_ptr<AppState> state_;
  QStringList boxes_;
  // Windows without a title of their own, buttons outside the theme.
  QStringList untitled_, unthemed_;

  void keep(QWidget* w, const QString& name) {
    QCoreApplication::processEvents();
    const QString path = artifacts() + QStringLiteral("/") + name + QStringLiteral(".png");
    QVERIFY2(w->grab().save(path), qPrintable(path));
    boxes_ << boxes(w);
    if (qobject_cast<QDialog*>(w) && w->windowTitle().isEmpty()) untitled_ << name;
    unthemed_ << gallery_looks::unthemedButtons(w);
  }

  // Moves the keyboard focus to `w` with Tab, keeps a picture of the
  // dialog, and measures the ring round `w` (or round `part` of it) against
  // the same dialog with no focus on `w`: the faults found, or none.
  QStringList ringFaults(QWidget* dialog, QWidget* w, const QString& name, QRect part = {}) {
    using namespace gallery_looks;
    // At least one Tab: focus that a dialog opened with is not the keyboard's.
    for (int i = 0; i < 30 && (i == 0 || QApplication::focusWidget() != w); ++i)
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Tab);
    if (QApplication::focusWidget() != w)
      return {name + QStringLiteral(": Tab never reaches it (focus on %1, active window %2)")
                         .arg(QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none",
                              QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none")};
    keep(dialog, name);
    const QImage focused = shot(dialog);
    w->clearFocus();
    const QImage unfocused = shot(dialog);
    const QRect r = (part.isNull() ? w->rect() : part).translated(w->mapTo(dialog, QPoint()));
    QStringList out;
    const std::pair<QPoint, QPoint> lines[] = {{QPoint(r.left() - 4, r.center().y()), QPoint(1, 0)},
                                               {QPoint(r.center().x(), r.top() - 4), QPoint(0, 1)}};
    for (const auto& [from, step] : lines) {
      const auto c = ringCrossing(focused, unfocused, from, step, std::min(r.width(), r.height()) / 2 + 4);
      if (c.line.isEmpty())
        out << name + QStringLiteral(": no ring");
      else if (c.vsOutside < 3 || c.vsInside < 3)
        out << name + QStringLiteral(": ") + c.describe();
    }
    return out;
  }

  QWidget* waitDialog(const char* className) {
    QWidget* found = nullptr;
    (void)QTest::qWaitFor([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits(className) && w->isVisible()) found = w;
      return found != nullptr;
    }, 2000);
    return found;
  }

  // The connect dialog for a paired PC with no saved password.
  ConnectPasswordDialog* openConnectDialog(QWidget* window) {
    showConnectPasswordDialog(window, PinnedPc{"123456789", "Office PC", "ABCD EF01 2345 6789"}, std::nullopt,
                              [] { return QtFuture::makeReadyFuture(); });
    return static_cast<ConnectPasswordDialog*>(waitDialog("zelk::app::ConnectPasswordDialog"));
  }

 private slots:
  void initTestCase() {
    state_ = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir_.path(), "/x")}, this));
  }

  void every_screen_in_both_looks_and_widths() {
    for (const Look& look : kLooks) {
      AppTheme::apply(*qApp, look.theme());
      for (int width : kWidths) {
        const QString tag = QStringLiteral("%1-%2-").arg(look.name).arg(width);
        MockTimings t;
        t.pair = t.connect = 1ms;
        MockRemoteService service(t);
        QVERIFY(await(service.pairWithPc(MockRemoteService::kPairingCode, "123456789", "Office PC")).has_value());
        await(state_->setAccessPassword(QString()));
        ZelkAppWidget window(service, false, *state_);
        window.resize(width, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* thisPc = window.findChild<ThisPcPanel*>();
        QTRY_VERIFY(thisPc->idText() != QString::fromUtf8("…"));
        keep(&window, tag + "home-no-password");
        await(state_->setAccessPassword("long enough"));
        QTRY_COMPARE(thisPc->statusText(), QString("Ready for remote access"));
        keep(&window, tag + "home");

        // Dialogs over Home.
        showAccessPasswordDialog(&window, false);
        auto* pw = static_cast<AccessPasswordDialog*>(waitDialog("zelk::app::AccessPasswordDialog"));
        QVERIFY(pw);
        pw->passwordField()->setText("short");
        pw->confirmField()->setText("other");
        pw->submit();
        keep(pw, tag + "access-password-errors");
        pw->reject();
        showPairingDialog(&window, thisPc->idText(), service);
        auto* pairing = static_cast<PairingDialog*>(waitDialog("zelk::app::PairingDialog"));
        QVERIFY(pairing);
        QTRY_VERIFY(!pairing->countdownText().isEmpty());
        keep(pairing, tag + "pairing");
        pairing->reject();
        showConnectPasswordDialog(&window, PinnedPc{"123456789", "Office PC", "ABCD EF01 2345 6789"}, "saved",
                                  [] { return QtFuture::makeReadyFuture(); });
        QWidget* connectDialog = waitDialog("zelk::app::ConnectPasswordDialog");
        QVERIFY(connectDialog);
        keep(connectDialog, tag + "connect");
        static_cast<QDialog*>(connectDialog)->reject();
        ConfirmDialog::ask(&window, {}, "Forget Office PC? You will need to pair again to control it from this device.",
                           "Forget", "link_off");
        QWidget* confirm = waitDialog("zelk::app::ConfirmDialog");
        QVERIFY(confirm);
        keep(confirm, tag + "confirm-forget");
        static_cast<QDialog*>(confirm)->reject();

        // Settings.
        window.shell()->select(1);
        keep(&window, tag + "settings");
        window.shell()->select(0);

        // Add PC, over the window.
        auto* panel = window.findChild<MyPcsPanel*>();
        QTRY_VERIFY(panel->headerAddButton()->isVisible() || panel->emptyAddButton()->isVisible());
        (panel->headerAddButton()->isVisible() ? panel->headerAddButton() : panel->emptyAddButton())->click();
        AddPcScreen* addPc = nullptr;
        QTRY_VERIFY((addPc = window.findChild<AddPcScreen*>()) != nullptr);
        addPc->pairButton()->click();  // empty fields: the error texts
        keep(&window, tag + "add-pc");
        emit addPc->left();
        QTRY_VERIFY(!window.findChild<AddPcScreen*>());

        // A session page in a window of the same width.
        auto session = std::make_shared<MockSession>("123 456 789", t);
        QWidget sessionWindow;
        sessionWindow.resize(width, 800);
        auto* page = new SessionScreen(session, {}, &sessionWindow);
        page->resize(width, 800);
        sessionWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sessionWindow));
        QTest::qWait(50);
        keep(&sessionWindow, tag + "session");
        session->disconnect();
      }
    }
    QVERIFY2(boxes_.isEmpty(), qPrintable(boxes_.join('\n')));
    QVERIFY2(untitled_.isEmpty(), qPrintable(untitled_.join('\n')));
    QVERIFY2(unthemed_.isEmpty(), qPrintable(unthemed_.join('\n')));
  }

  // A PC's entry: its name, then its ID, then its fingerprint in monospace
  // of 12 pixels. Settings' entries: each subtitle right under its title, all
  // at one indent; the fingerprint in monospace. Navigation: the selected
  // destination's icon filled, the others outlined.
  void entries_and_navigation_icons() {
    using namespace gallery_looks;
    for (const Look& look : kLooks) {
      AppTheme::apply(*qApp, look.theme());
      for (int width : kWidths) {
        const QString tag = QStringLiteral("%1-%2-").arg(look.name).arg(width);
        MockTimings t;
        t.pair = 1ms;
        MockRemoteService service(t);
        QVERIFY(await(service.pairWithPc(MockRemoteService::kPairingCode, "123456789", "Office PC")).has_value());
        await(state_->setAccessPassword("long enough"));
        ZelkAppWidget window(service, false, *state_);
        window.resize(width, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QWidget* tile = nullptr;
        QTRY_VERIFY((tile = window.findChild<QWidget*>("tile:123456789")) != nullptr);
        const QList<QLabel*> lines = labelsDown(tile);
        QStringList texts;
        for (QLabel* l : lines) texts << l->text();
        QCOMPARE(texts, (QStringList{"Office PC", "ID 123 456 789", MockRemoteService::kPcFingerprint}));
        QVERIFY(!QFontInfo(lines[0]->font()).fixedPitch());
        QVERIFY(!QFontInfo(lines[1]->font()).fixedPitch());
        const QFontInfo fingerprint(lines[2]->font());
        QVERIFY2(unevenAdvances(lines[2]->font(), kMonospaceCharacters).isEmpty(), qPrintable(fingerprint.family()));
        QCOMPARE(fingerprint.pixelSize(), 12);
        keep(&window, tag + "home-entry");

        window.shell()->select(1);
        auto* settings = static_cast<PersonalSettingsScreen*>(window.shell()->page(1));
        QTRY_VERIFY(settings->fingerprintLabel()->text() != QString::fromUtf8("…"));
        QCoreApplication::processEvents();
        const QFontInfo mono(settings->fingerprintLabel()->font());
        QVERIFY2(unevenAdvances(settings->fingerprintLabel()->font(), kMonospaceCharacters).isEmpty(),
                 qPrintable(mono.family()));
        const std::pair<QString, QString> entries[] = {
            {"Change access password", "Paired devices need it to control this PC."},
            {"Start when I log in", "Launches minimized to the system tray at sign-in."},
            {"Run as a system service", "Reachable at the lock screen and after a restart, and restarted if it stops."},
            {"This device's fingerprint", settings->fingerprintLabel()->text()},
        };
        std::optional<QPoint> first;  // the first entry's subtitle: x, and its drop below the title
        for (const auto& [title, subtitle] : entries) {
          QWidget* tw = showing(settings, title);
          QWidget* sw = showing(settings, subtitle);
          QVERIFY2(tw && sw, qPrintable(title));
          const QPoint tp = tw->mapTo(settings, QPoint()), sp = sw->mapTo(settings, QPoint());
          const QPoint here(sp.x(), sp.y() - tp.y());
          if (!first) first = here;
          QVERIFY2(here == *first && tp.x() == sp.x(),
                   qPrintable(QStringLiteral("%1: title at x %2, subtitle at x %3 and %4 px below it; the first "
                                             "entry's subtitle at x %5 and %6 px below its title")
                                  .arg(title).arg(tp.x()).arg(sp.x()).arg(here.y()).arg(first->x()).arg(first->y())));
        }
        keep(&window, tag + "settings-entries");

        NavigationBar* nav = window.shell()->wide() ? window.shell()->rail() : window.shell()->bottomBar();
        QVERIFY(nav->isVisible());
        for (int i = 0; i < nav->count(); ++i) {
          QWidget* d = nav->destination(i);
          window.shell()->select(i);
          const QImage on = shot(d);
          window.shell()->select(i == 0 ? 1 : 0);
          const QImage off = shot(d);
          const auto [filled, filledInside] = inkPixels(on, navIconArea(on, d));
          const auto [outlined, outlinedInside] = inkPixels(off, navIconArea(off, d));
          QVERIFY2(outlined * 2 > filled && outlinedInside * 4 < filledInside,
                   qPrintable(QStringLiteral("%1: %2 icon pixels (%3 inside the shape) when selected, %4 (%5) when not")
                                  .arg(d->accessibleName()).arg(filled).arg(filledInside).arg(outlined).arg(outlinedInside)));
        }
        window.shell()->select(0);
        keep(&window, tag + "navigation");
      }
    }
  }

  // The Forget and Remove questions, the note after pairing and the About
  // box: each window has a title and every button comes from the theme.
  void dialogs_are_titled_and_themed() {
    using namespace gallery_looks;
    for (const Look& look : kLooks) {
      AppTheme::apply(*qApp, look.theme());
      for (int width : kWidths) {
        const QString tag = QStringLiteral("%1-%2-").arg(look.name).arg(width);
        MockTimings t;
        t.pair = 1ms;
        MockRemoteService service(t);
        QVERIFY(await(service.pairWithPc(MockRemoteService::kPairingCode, "123456789", "Office PC")).has_value());
        ZelkAppWidget window(service, false, *state_);
        window.resize(width, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto* panel = window.findChild<MyPcsPanel*>();
        QTRY_VERIFY(panel->forgetAction("123456789"));
        panel->forgetAction("123456789")->trigger();
        QWidget* forget = openWindow("zelk::app::ConfirmDialog");
        QVERIFY(forget);
        QCOMPARE(forget->windowTitle(), QString("Brevane"));
        keep(forget, tag + "confirm-forget-pc");
        static_cast<QDialog*>(forget)->reject();
        QTRY_VERIFY(!isOpen("zelk::app::ConfirmDialog"));

        QWidget host;
        host.resize(width, 300);
        auto* devices = new PairedDevicesList([](const PairedDeviceInfo&) { return QtFuture::makeReadyFuture(); }, &host);
        devices->resize(width, 300);
        devices->setDevices({PairedDeviceInfo{QString(64, u'a'), MockRemoteService::kDeviceFingerprint, "Phone",
                                              QDateTime::currentDateTime(), std::nullopt}});
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        auto* removeButton = qobject_cast<QPushButton*>(showing(devices, "Remove"));
        QVERIFY(removeButton);
        removeButton->click();
        QWidget* remove = openWindow("zelk::app::ConfirmDialog");
        QVERIFY(remove);
        QCOMPARE(remove->windowTitle(), QString("Brevane"));
        keep(remove, tag + "confirm-remove-device");
        static_cast<QDialog*>(remove)->reject();
        QTRY_VERIFY(!isOpen("zelk::app::ConfirmDialog"));

        window.shell()->select(1);
        static_cast<PersonalSettingsScreen*>(window.shell()->page(1))->aboutEntry()->click();
        QWidget* about = openWindow("QMessageBox");
        QVERIFY(about);
        QCOMPARE(about->windowTitle(), QString("About Brevane"));
        keep(about, tag + "about");
        static_cast<QDialog*>(about)->accept();
        QTRY_VERIFY(!isOpen("QMessageBox"));
        window.shell()->select(0);

        QTRY_VERIFY(panel->headerAddButton()->isVisible());
        panel->headerAddButton()->click();
        AddPcScreen* addPc = nullptr;
        QTRY_VERIFY((addPc = window.findChild<AddPcScreen*>()) != nullptr);
        addPc->idField()->setText("987 654 321");
        addPc->codeField()->setText(MockRemoteService::kPairingCode);
        addPc->nameField()->setText("Laptop");
        addPc->pairButton()->click();
        QWidget* note = openWindow("QMessageBox");
        QVERIFY(note);
        QCOMPARE(note->windowTitle(), QString("Paired"));
        keep(note, tag + "paired-note");
        static_cast<QDialog*>(note)->accept();
        QTRY_VERIFY(!window.findChild<AddPcScreen*>());
      }
    }
    QVERIFY2(untitled_.isEmpty(), qPrintable(untitled_.join('\n')));
    QVERIFY2(unthemed_.isEmpty(), qPrintable(unthemed_.join('\n')));
  }

  // Focus is drawn while the keyboard moves it, not at start and not after a
  // click.
  void focus_shows_only_from_the_keyboard() {
    using namespace gallery_looks;
    for (const Look& look : kLooks) {
      AppTheme::apply(*qApp, look.theme());
      const QString tag = QStringLiteral("%1-1300-").arg(look.name);
      MockRemoteService service;
      ZelkAppWidget window(service, false, *state_);
      window.resize(1300, 800);
      window.show();
      QVERIFY(QTest::qWaitForWindowActive(&window));
      NavigationBar* rail = window.shell()->rail();
      auto* home = rail->destination(0);
      auto* settings = rail->destination(1);
      // Compares a widget's look with the focus on it to its look without.
      auto focusDrawn = [](QWidget* w) {
        const QImage focused = shot(w);
        w->clearFocus();
        return shot(w) != focused;
      };

      QTRY_COMPARE(QApplication::focusWidget(), home);
      QVERIFY2(!focusDrawn(home), "focus drawn at start");
      QTest::mouseClick(settings, Qt::LeftButton);
      QCOMPARE(window.shell()->selected(), 1);
      QCOMPARE(QApplication::focusWidget(), settings);
      QVERIFY2(!focusDrawn(settings), "focus drawn after a click");
      // Round the page's entries and back to the rail, by the keyboard.
      QTest::mouseClick(settings, Qt::LeftButton);
      QTest::keyClick(settings, Qt::Key_Backtab);
      QWidget* last = QApplication::focusWidget();
      QVERIFY(last && last != settings);
      QTest::keyClick(last, Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), settings);
      keep(&window, tag + "rail-keyboard-focus");
      QVERIFY2(focusDrawn(settings), "no focus drawn after Tab");
      QTest::mouseClick(home, Qt::LeftButton);
      QVERIFY2(!focusDrawn(home), "focus drawn after a click that followed Tab");
    }
  }

  // Focus rings that a person sees: the ring a keyboard-focused control
  // shows stands out (3:1 or more) from the control's fill and from what
  // surrounds it, on filled and text buttons, the eye toggle, a text field
  // and a checkbox, in both looks. Measured on the pixels that focus changes
  // along a line from outside the control inwards, from the left and from
  // the top.
  void focus_rings_stand_out() {
    using namespace gallery_looks;
    for (const Look& look : kLooks) {
      AppTheme::apply(*qApp, look.theme());
      MockRemoteService service;
      ZelkAppWidget window(service, false, *state_);
      window.resize(1300, 800);
      window.show();
      // The window's own activation first, so that it cannot come after a dialog's.
      QVERIFY(QTest::qWaitForWindowActive(&window));
      QStringList faint;

      showAccessPasswordDialog(&window, false);
      auto* pw = static_cast<AccessPasswordDialog*>(waitDialog("zelk::app::AccessPasswordDialog"));
      QVERIFY(pw);
      pw->activateWindow();
      QTRY_COMPARE(QApplication::activeWindow(), pw);
      auto* save = qobject_cast<QPushButton*>(showing(pw, "Save"));
      auto* cancel = qobject_cast<QPushButton*>(showing(pw, "Cancel"));
      QVERIFY(save && cancel);
      const std::pair<QWidget*, const char*> controls[] = {
          {save, "save"}, {cancel, "cancel"}, {pw->visibilityToggle(), "eye"}, {pw->passwordField(), "field"}};
      for (const auto& [w, name] : controls)
        faint << ringFaults(pw, w, QStringLiteral("%1-focus-%2").arg(look.name, name));
      pw->reject();

      ConfirmDialog::ask(&window, {}, "Forget Office PC? You will need to pair again to control it from this device.",
                         "Forget", "link_off");
      QWidget* confirm = waitDialog("zelk::app::ConfirmDialog");
      QVERIFY(confirm);
      confirm->activateWindow();
      QTRY_COMPARE(QApplication::activeWindow(), confirm);
      QWidget* forget = showing(confirm, "Forget");
      QVERIFY(forget);
      faint << ringFaults(confirm, forget, QStringLiteral("%1-focus-forget").arg(look.name));
      static_cast<QDialog*>(confirm)->reject();

      auto* connectDialog = openConnectDialog(&window);
      QVERIFY(connectDialog);
      connectDialog->activateWindow();
      QTRY_COMPARE(QApplication::activeWindow(), connectDialog);
      QCheckBox* remember = connectDialog->rememberBox();
      faint << ringFaults(connectDialog, remember, QStringLiteral("%1-focus-remember").arg(look.name),
                          checkBoxIndicator(remember));
      connectDialog->reject();

      // A switch that is on: its track is filled.
      QWidget host;
      auto* hostLayout = new QHBoxLayout(&host);
      auto* before = new QPushButton("Before", &host);
      before->setProperty("textButton", true);
      hostLayout->addWidget(before);
      auto* toggle = new ToggleSwitch(&host);
      toggle->setChecked(true);
      hostLayout->addWidget(toggle);
      host.show();
      host.activateWindow();
      QTRY_COMPARE(QApplication::activeWindow(), &host);
      faint << ringFaults(&host, toggle, QStringLiteral("%1-focus-switch").arg(look.name));
      QVERIFY2(faint.isEmpty(), qPrintable(QStringLiteral("%1 look:\n").arg(look.name) + faint.join('\n')));
    }
  }

  // Outlines that a person sees: an unticked checkbox's border and the
  // outlines of text fields (a one-line field and the chat's input) stand out
  // (3:1 or more) from their background, in both looks.
  void outlines_stand_out() {
    using namespace gallery_looks;
    for (const Look& look : kLooks) {
      AppTheme::apply(*qApp, look.theme());
      MockRemoteService service;
      ZelkAppWidget window(service, false, *state_);
      window.resize(1300, 800);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      QStringList faint;
      auto check = [&](const QString& what, const QImage& img, QPoint outside, QPoint inside) {
        const auto c = outlineCrossing(img, outside, inside);
        if (c.vsOutside < 3 || c.vsInside < 3) faint << what + QStringLiteral(": ") + c.describe();
      };

      auto* connectDialog = openConnectDialog(&window);
      QVERIFY(connectDialog);
      QCheckBox* remember = connectDialog->rememberBox();
      QVERIFY(!remember->isChecked());
      keep(connectDialog, QStringLiteral("%1-outlines-connect").arg(look.name));
      const QImage dialog = shot(connectDialog);
      const QRect indicator = checkBoxIndicator(remember).translated(remember->mapTo(connectDialog, QPoint()));
      check("unticked checkbox", dialog, QPoint(indicator.left() - 3, indicator.center().y()), indicator.center());
      QLineEdit* field = connectDialog->findChild<QLineEdit*>();
      QVERIFY(field);
      const QRect f(field->mapTo(connectDialog, QPoint()), field->size());
      check("password field", dialog, QPoint(f.left() - 3, f.center().y()), QPoint(f.left() + 4, f.center().y()));
      check("password field, top", dialog, QPoint(f.center().x(), f.top() - 3), QPoint(f.center().x(), f.top() + 3));
      connectDialog->reject();

      QWidget sessionWindow;
      sessionWindow.resize(1300, 800);
      auto* page = new SessionScreen(std::make_shared<MockSession>("123 456 789", MockTimings{}), {}, &sessionWindow);
      page->resize(1300, 800);
      sessionWindow.show();
      QVERIFY(QTest::qWaitForWindowExposed(&sessionWindow));
      QVERIFY(page->chatPanel() && page->chatPanel()->isVisible());
      QWidget* input = page->chatPanel()->input();
      keep(&sessionWindow, QStringLiteral("%1-outlines-chat").arg(look.name));
      const QImage chat = shot(&sessionWindow);
      const QRect in(input->mapTo(&sessionWindow, QPoint()), input->size());
      check("chat input", chat, QPoint(in.left() - 3, in.center().y()), QPoint(in.left() + 3, in.center().y()));
      check("chat input, top", chat, QPoint(in.center().x(), in.top() - 3), QPoint(in.center().x(), in.top() + 3));
      QVERIFY2(faint.isEmpty(), qPrintable(QStringLiteral("%1 look:\n").arg(look.name) + faint.join('\n')));
    }
  }

  // Texts in monospace (fingerprints, the pairing code) give every character
  // they can hold one advance, whatever monospace fonts the machine has
  // (fontconfig may pick one it does not call fixed-pitch).
  void monospace_texts_keep_one_advance() {
    using namespace gallery_looks;
    AppTheme::apply(*qApp, AppTheme::light());
    MockTimings t;
    t.pair = 1ms;
    MockRemoteService service(t);
    QVERIFY(await(service.pairWithPc(MockRemoteService::kPairingCode, "123456789", "Office PC")).has_value());
    await(state_->setAccessPassword("long enough"));
    ZelkAppWidget window(service, false, *state_);
    window.resize(1300, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QList<QLabel*> mono;
    QLabel* tileFingerprint = nullptr;
    QTRY_VERIFY((tileFingerprint = window.findChild<QLabel*>("tileFingerprint")) != nullptr);
    mono << tileFingerprint;
    auto* thisPc = window.findChild<ThisPcPanel*>();
    QTRY_VERIFY(!thisPc->fingerprintText().isEmpty());
    mono << qobject_cast<QLabel*>(showing(thisPc, thisPc->fingerprintText()));
    window.shell()->select(1);
    auto* settings = static_cast<PersonalSettingsScreen*>(window.shell()->page(1));
    QTRY_VERIFY(settings->fingerprintLabel()->text() != QString::fromUtf8("…"));
    mono << settings->fingerprintLabel();
    window.shell()->select(0);

    QWidget host;
    auto* devices = new PairedDevicesList([](const PairedDeviceInfo&) { return QtFuture::makeReadyFuture(); }, &host);
    devices->setDevices({PairedDeviceInfo{QString(64, u'a'), MockRemoteService::kDeviceFingerprint, "Phone",
                                          QDateTime::currentDateTime(), std::nullopt}});
    host.show();
    mono << qobject_cast<QLabel*>(showing(devices, MockRemoteService::kDeviceFingerprint));

    showPairingDialog(&window, thisPc->idText(), service);
    auto* pairing = static_cast<PairingDialog*>(waitDialog("zelk::app::PairingDialog"));
    QVERIFY(pairing);
    QTRY_VERIFY(!pairing->countdownText().isEmpty());
    mono << pairing->findChild<QLabel*>("pairingMain");

    for (QLabel* l : mono) {
      QVERIFY(l);
      const QString where = l->text() + QStringLiteral(" in ") + QFontInfo(l->font()).family();
      for (QChar c : l->text())
        QVERIFY2(kMonospaceCharacters.contains(c), qPrintable(where + QStringLiteral(": '%1' outside the set").arg(c)));
      const QString uneven = unevenAdvances(l->font(), kMonospaceCharacters);
      QVERIFY2(uneven.isEmpty(), qPrintable(where + QStringLiteral(": ") + uneven));
    }
    pairing->reject();
  }

  void state_texts_keep_their_colours() {
    for (const Look& look : kLooks) {
      const Theme theme = look.theme();
      AppTheme::apply(*qApp, theme);
      MockRemoteService service;
      await(state_->setAccessPassword("long enough"));
      ZelkAppWidget window(service, false, *state_);
      window.resize(1300, 800);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      auto* thisPc = window.findChild<ThisPcPanel*>();
      QLabel* status = thisPc->statusLabel();
      // Before the ID is known: the scheme's outline colour.
      if (thisPc->statusText() == QString::fromUtf8("Connecting…"))
        QVERIFY2(near(inkOf(status), theme.scheme.outline), qPrintable(inkOf(status).name()));
      QTRY_COMPARE(thisPc->statusText(), QString("Ready for remote access"));
      QVERIFY2(near(inkOf(status), QColor::fromRgba(kReadyGreen)), qPrintable(inkOf(status).name()));
      // The Home page moves its panels between one and two columns.
      for (int width : {600, 1300, 500}) {
        window.resize(width, 800);
        QTRY_COMPARE(window.shell()->width(), width);
        QCoreApplication::processEvents();
        QVERIFY2(near(inkOf(status), QColor::fromRgba(kReadyGreen)),
                 qPrintable(QStringLiteral("%1 at %2").arg(inkOf(status).name()).arg(width)));
      }
      // Without a password: amber.
      await(state_->setAccessPassword(QString()));
      QTRY_VERIFY(thisPc->statusText().startsWith("Set an access password"));
      QVERIFY2(near(inkOf(status), QColor::fromRgba(kWarnAmber)), qPrintable(inkOf(status).name()));

      // A failed pairing code: the scheme's error colour.
      StagedService failing;
      failing.refusePairing = ZelkError{"offline", "no agent"};
      showPairingDialog(&window, "123456789", failing);
      auto* pairing = static_cast<PairingDialog*>(waitDialog("zelk::app::PairingDialog"));
      QVERIFY(pairing);
      QTRY_VERIFY(pairing->mainText().startsWith("Couldn't create a code: "));
      auto* main = pairing->findChild<QLabel*>("pairingMain");
      QVERIFY(main);
      QVERIFY2(near(inkOf(main), theme.scheme.error), qPrintable(inkOf(main).name()));
      pairing->reject();
    }
  }

  void connecting_is_in_the_outline_colour() {
    for (const Look& look : kLooks) {
      const Theme theme = look.theme();
      AppTheme::apply(*qApp, theme);
      // An ID that never comes: the status stays "Connecting…".
      StagedService service;
      service.id = "offline";
      await(state_->setAccessPassword("long enough"));
      QWidget window;
      auto* panel = new ThisPcPanel(service, *state_, &window);
      window.resize(600, 600);
      panel->resize(600, 600);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      QTRY_COMPARE(panel->statusText(), QString::fromUtf8("Connecting…"));
      QVERIFY2(near(inkOf(panel->statusLabel()), theme.scheme.outline), qPrintable(inkOf(panel->statusLabel()).name()));
    }
  }


  // The chat beside a session (in its drawer on a narrow window): a bubble
  // is as wide as its text needs up to 240 pixels, a transfer tile up to 260,
  // own ones at the right; the input row's attach button, field and send
  // button share one centre, stand one gap apart, and the attach icon has the
  // size of every other icon.
  void chat_bubbles_and_input_row() {
    using namespace gallery_looks;
    const QString longText = QStringLiteral(
        "Could you open the spreadsheet on the shared drive and check the totals in the last column?");
    for (const Look& look : kLooks) {
      AppTheme::apply(*qApp, look.theme());
      for (int width : kWidths) {
        const QString tag = QStringLiteral("%1-%2-").arg(look.name).arg(width);
        MockTimings t;
        auto session = std::make_shared<MockSession>("123 456 789", t);
        const QDateTime at(QDate(2026, 3, 5), QTime(9, 5));
        session->chatLog().add(ChatMessage{"Hello from host A", at, false});
        session->chatLog().add(ChatMessage{"Hello from viewer B", at, true});
        session->chatLog().add(ChatMessage{longText, at, false});
        session->chatLog().add(ChatMessage{longText, at, true});
        session->chatLog().add(FileTransfer{"t1", "quarterly-report.pdf", 524288, 3145728, false, FileTransferState::progress,
                                            std::nullopt, std::nullopt});
        session->chatLog().add(FileTransfer{"t2", "screenshot.png", 2048, 2048, true, FileTransferState::done,
                                            QStringLiteral("/tmp/screenshot.png"), std::nullopt});
        QWidget sessionWindow;
        sessionWindow.resize(width, 800);
        auto* page = new SessionScreen(session, {}, &sessionWindow);
        page->resize(width, 800);
        sessionWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sessionWindow));
        if (width < SessionScreen::kSidePanelFrom) {
          page->chatButton()->click();  // narrow: the chat starts in the closed drawer
          page->chatButton()->click();
          QTRY_VERIFY(page->drawerOpen());
        }
        ChatPanel* chat = page->chatPanel();
        QTRY_VERIFY(chat->isVisible());
        QTRY_COMPARE(chat->entryCount(), 6);
        QTest::qWait(300);  // the list's scroll to its end
        keep(&sessionWindow, tag + "session-chat");

        const QWidget* list = chat->findChild<QWidget*>("chatList");
        const int listLeft = list->mapTo(chat, QPoint()).x(), listRight = listLeft + list->width();
        for (int i = 0; i < 4; ++i) {
          const bool mine = i % 2 == 1;
          auto* bubble = chat->entryWidget(i)->findChild<QFrame*>(mine ? "ownLine" : "peerLine");
          QVERIFY(bubble);
          auto* text = bubble->findChild<QLabel*>("text");
          const QFontMetrics fm(text->font());
          const int needed = fm.horizontalAdvance(text->text());
          const int lines = qRound(double(text->height()) / fm.lineSpacing());
          const QRect box(bubble->mapTo(chat, QPoint()), bubble->size());
          const QString what = QStringLiteral("%1%2 bubble of %3 px text: %4 px wide, text %5 px in %6 lines")
                                   .arg(tag, mine ? "own" : "peer").arg(needed).arg(box.width())
                                   .arg(text->width()).arg(lines);
          QVERIFY2(box.width() <= 240, qPrintable(what));
          if (needed + 24 <= 240) {
            QVERIFY2(lines == 1 && text->width() >= needed, qPrintable(what));
          } else {
            // Wrapped at the bubble's full width: as few lines as 216 pixels allow.
            QVERIFY2(box.width() >= 236, qPrintable(what));
            QVERIFY2(lines <= needed / 216 + 2, qPrintable(what));
          }
          QVERIFY2(mine ? listRight - box.right() < 30 : box.left() - listLeft < 30, qPrintable(what));
          QCOMPARE(text->alignment() & Qt::AlignHorizontal_Mask, mine ? Qt::AlignRight : Qt::AlignLeft);
        }
        for (int i = 4; i < 6; ++i) {
          auto* tile = chat->entryWidget(i)->findChild<QFrame*>("transferTile");
          QVERIFY(tile);
          auto* name = tile->findChild<QLabel*>("name");
          const QString what = QStringLiteral("%1tile %2: %3 px wide, name shown as \"%4\"")
                                   .arg(tag).arg(i).arg(tile->width()).arg(name->text());
          QVERIFY2(tile->width() <= 260, qPrintable(what));
          QVERIFY2(name->text() == name->toolTip(), qPrintable(what));  // a name that fits is not cut
          auto* status = tile->findChild<QLabel*>("status");
          QVERIFY2(status->height() < 2 * QFontMetrics(status->font()).lineSpacing(), qPrintable(what));
        }

        // The input row.
        const QWidget* row[] = {chat->attachButton(), chat->input(), chat->sendButton()};
        QRect r[3];
        for (int i = 0; i < 3; ++i) r[i] = QRect(row[i]->mapTo(chat, QPoint()), row[i]->size());
        const QString where = QStringLiteral("%1attach %2,%3 %4x%5; field %6,%7 %8x%9; send %10,%11 %12x%13")
                                  .arg(tag).arg(r[0].x()).arg(r[0].y()).arg(r[0].width()).arg(r[0].height())
                                  .arg(r[1].x()).arg(r[1].y()).arg(r[1].width()).arg(r[1].height())
                                  .arg(r[2].x()).arg(r[2].y()).arg(r[2].width()).arg(r[2].height());
        for (int i = 1; i < 3; ++i) QVERIFY2(std::abs(r[i].center().y() - r[0].center().y()) <= 1, qPrintable(where));
        const int gap = r[1].left() - r[0].right() - 1;
        QVERIFY2(gap == chat->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing) &&
                     gap == r[2].left() - r[1].right() - 1,
                 qPrintable(where));
        QCOMPARE(chat->attachButton()->iconSize(), QSize(kIconSize, kIconSize));
        QCOMPARE(chat->sendButton()->iconSize(), QSize(kIconSize, kIconSize));
        session->disconnect();
      }
    }
    QVERIFY2(unthemed_.isEmpty(), qPrintable(unthemed_.join('\n')));
  }

  // Lists and cards alike: every list's entry titles in one title style and
  // the ordinary text colour, their subtitles in the on-surface-variant
  // colour; the two cards of Home with their titles on one line; Settings'
  // Tab stops in the order a person reads them, each showing its focus.
  void titles_and_keyboard_order() {
    using namespace gallery_looks;
    for (const Look& look : kLooks) {
      const Theme theme = look.theme();
      AppTheme::apply(*qApp, theme);
      for (int width : kWidths) {
        const QString tag = QStringLiteral("%1-%2-").arg(look.name).arg(width);
        MockTimings t;
        t.pair = 1ms;
        MockRemoteService service(t);
        QVERIFY(await(service.pairWithPc(MockRemoteService::kPairingCode, "123456789", "Office PC")).has_value());
        await(state_->setAccessPassword("long enough"));
        ZelkAppWidget window(service, false, *state_);
        window.resize(width, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto* myPcs = window.findChild<MyPcsPanel*>();
        QTRY_VERIFY(myPcs->tile("123456789") && myPcs->headerAddButton()->isVisible());
        QCoreApplication::processEvents();

        // Titles against subtitles, in a PC's entry and a paired device's.
        // A device's entries are made after the whole page, as a reload makes them.
        auto* thisPc = window.findChild<ThisPcPanel*>();
        PairedDevicesList* devices = thisPc->devicesList();
        devices->setDevices({PairedDeviceInfo{QString(64, u'a'), MockRemoteService::kDeviceFingerprint, "Phone",
                                              QDateTime::currentDateTime(), std::nullopt}});
        QCoreApplication::processEvents();
        const QList<QLabel*> pcLines = labelsDown(myPcs->tile("123456789"));
        const QList<QLabel*> deviceLines = labelsDown(devices);
        QVERIFY(pcLines.size() >= 2 && deviceLines.size() >= 2);
        for (const QList<QLabel*>& lines : {pcLines, deviceLines}) {
          const QColor title = inkOf(lines[0]), sub = inkOf(lines[1]);
          const QString what = QStringLiteral("%1\"%2\" in %3, \"%4\" in %5; on-surface %6, on-surface-variant %7")
                                   .arg(tag, lines[0]->text(), title.name(), lines[1]->text(), sub.name(),
                                        theme.scheme.onSurface.name(), theme.scheme.onSurfaceVariant.name());
          QVERIFY2(near(title, theme.scheme.onSurface) && !near(title, theme.scheme.onSurfaceVariant), qPrintable(what));
          QVERIFY2(near(sub, theme.scheme.onSurfaceVariant), qPrintable(what));
        }
        QCOMPARE(QFontInfo(pcLines[0]->font()).weight(), QFontInfo(deviceLines[0]->font()).weight());
        QCOMPARE(QFontInfo(pcLines[0]->font()).pixelSize(), QFontInfo(deviceLines[0]->font()).pixelSize());
        QVERIFY(QFontInfo(pcLines[0]->font()).weight() > QFontInfo(pcLines[1]->font()).weight());
        keep(&window, tag + "home-titles");

        // Side by side, the cards' titles stand on one line.
        if (width >= PersonalHomeScreen::kSideBySideFrom) {
          QWidget* titles[] = {showing(thisPc, "This PC"), showing(myPcs, "My PCs")};
          QVERIFY(titles[0] && titles[1]);
          const int y0 = inkTop(titles[0]), y1 = inkTop(titles[1]);
          // A pixel apart at most: the letters' tops take the anti-aliasing differently.
          QVERIFY2(std::abs(y0 - y1) <= 1, qPrintable(QStringLiteral("%1\"This PC\" at y %2, \"My PCs\" at y %3").arg(tag).arg(y0).arg(y1)));
        }

        // Each page by the keyboard: from its navigation destination round
        // the page, every stop showing its focus, each after the one before
        // in reading order (on Home, within each card, This PC's first).
        NavigationBar* nav = window.shell()->wide() ? window.shell()->rail() : window.shell()->bottomBar();
        auto tabStops = [&](int index) {
          window.shell()->select(index);
          nav->destination(index)->setFocus(Qt::TabFocusReason);
          QList<QWidget*> stops;
          for (int i = 0; i < 40; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* f = QApplication::focusWidget();
            if (!f || !window.shell()->page(index)->isAncestorOf(f)) break;
            stops << f;
          }
          return stops;
        };
        auto readInOrder = [&](const QList<QWidget*>& stops, QWidget* page) {
          QStringList seen;
          for (QWidget* f : stops) {
            const QPoint at = f->mapTo(page, QPoint(0, f->height() / 2));
            seen << QStringLiteral("%1 \"%2\" at %3,%4").arg(f->metaObject()->className(), f->accessibleName()).arg(at.x()).arg(at.y());
          }
          QPoint last(-1, -1);
          for (QWidget* f : stops) {
            const QPoint at = f->mapTo(page, QPoint(0, f->height() / 2));
            const bool after = at.y() > last.y() + 4 || (std::abs(at.y() - last.y()) <= 4 && at.x() > last.x());
            if (!f->isVisible() || !after) return tag + seen.join(QStringLiteral("; "));
            last = at;
          }
          return QString();
        };
        auto noFocusShown = [&](const QList<QWidget*>& stops) {
          QStringList out;
          for (QWidget* f : stops) {
            f->setFocus(Qt::TabFocusReason);
            const QImage focused = shot(f);
            f->clearFocus();
            if (shot(f) == focused) out << QStringLiteral("%1%2 \"%3\"").arg(tag, f->metaObject()->className(), f->accessibleName());
          }
          return out;
        };

        const QList<QWidget*> settingsStops = tabStops(1);
        QVERIFY2(!settingsStops.isEmpty(), qPrintable(tag));
        const QString settingsOrder = readInOrder(settingsStops, window.shell()->page(1));
        QVERIFY2(settingsOrder.isEmpty(), qPrintable(settingsOrder));
        QVERIFY2(noFocusShown(settingsStops).isEmpty(), qPrintable(noFocusShown(settingsStops).join('\n')));

        const QList<QWidget*> homeStops = tabStops(0);
        QList<QWidget*> inThisPc, inMyPcs;
        for (QWidget* f : homeStops) {
          QVERIFY2(thisPc->isAncestorOf(f) || myPcs->isAncestorOf(f),
                   qPrintable(QStringLiteral("%1%2 \"%3\": a Tab stop outside the cards")
                                  .arg(tag, f->metaObject()->className(), f->accessibleName())));
          QVERIFY2(inMyPcs.isEmpty() || !thisPc->isAncestorOf(f),
                   qPrintable(QStringLiteral("%1%2 \"%3\" of This PC after My PCs' %4")
                                  .arg(tag, f->metaObject()->className(), f->accessibleName())
                                  .arg(inMyPcs.size())));
          (thisPc->isAncestorOf(f) ? inThisPc : inMyPcs) << f;
        }
        QVERIFY2(!inThisPc.isEmpty() && !inMyPcs.isEmpty(), qPrintable(tag));
        for (auto [stops, card] : {std::pair{inThisPc, static_cast<QWidget*>(thisPc)}, std::pair{inMyPcs, static_cast<QWidget*>(myPcs)}}) {
          const QString order = readInOrder(stops, card);
          QVERIFY2(order.isEmpty(), qPrintable(order));
        }
        QVERIFY2(noFocusShown(homeStops).isEmpty(), qPrintable(noFocusShown(homeStops).join('\n')));
        window.shell()->select(0);
      }
    }
  }
};

QTEST_MAIN(ScreenGalleryTest)
#include "screen_gallery_test.moc"
