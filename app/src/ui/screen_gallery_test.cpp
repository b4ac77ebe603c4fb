// Every screen as a person sees it, in the light and the dark look, at a
// wide (1300 px) and a narrow (400 px) window: each is rendered and kept as a
// picture under <build>/artifacts/screens/, every text on it must be drawable
// by the installed fonts (no empty boxes), and the texts that carry a state
// must come out in their colours.
#include "screens/add_pc_screen.h"
#include "screens/personal_home_screen.h"
#include "screens/session_screen.h"
#include "service/mock_remote_service.h"
#include "settings/app_state.h"
#include "staged_service.h"
#include "test_await.h"
#include "theme/app_theme.h"
#include "ui/root_shell.h"
#include "ui/startup.h"
#include "widgets/access_password_dialog.h"
#include "widgets/confirm_dialog.h"
#include "widgets/connect_password_dialog.h"
#include "widgets/my_pcs_panel.h"
#include "widgets/pairing_dialog.h"
#include "widgets/this_pc_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

#include <map>

using namespace zelk::app;
using zelk::app::testing::await;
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

struct Look {
  const char* name;
  bool dark;
};
constexpr Look kLooks[] = {{"light", false}, {"dark", true}};
constexpr int kWidths[] = {1300, 400};

}  // namespace

class ScreenGalleryTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::shared_ptr<AppState> state_;
  QStringList boxes_;

  void keep(QWidget* w, const QString& name) {
    QCoreApplication::processEvents();
    const QString path = artifacts() + QStringLiteral("/") + name + QStringLiteral(".png");
    QVERIFY2(w->grab().save(path), qPrintable(path));
    boxes_ << boxes(w);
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

 private slots:
  void initTestCase() {
    state_ = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir_.path(), "/x")}, this));
  }

  void every_screen_in_both_looks_and_widths() {
    for (const Look& look : kLooks) {
      AppTheme::apply(*qApp, look.dark ? AppTheme::dark() : AppTheme::light());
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
  }

  void state_texts_keep_their_colours() {
    for (const Look& look : kLooks) {
      const Theme theme = look.dark ? AppTheme::dark() : AppTheme::light();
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
      const Theme theme = look.dark ? AppTheme::dark() : AppTheme::light();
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

};

QTEST_MAIN(ScreenGalleryTest)
#include "screen_gallery_test.moc"
