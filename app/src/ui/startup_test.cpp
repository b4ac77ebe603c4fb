/*
 * Qt Test cases for start-up and the shared widgets: the minimized flag, the choice of service,
 * the root shell's navigation, snack bar placement, built-in resources and the tray. One AppState,
 * loaded in initTestCase inside a temporary directory, is shared by every case that builds a
 * window. The service cases load fake core libraries from a build-time directory and check which
 * RemoteService type comes back.
 */
#include "ui/startup.h"

#include "bridge/core_lib.h"
#include "platform/tray_service.h"
#include "service/core_remote_service.h"
#include "service/mock_remote_service.h"
#include "service/service_host_remote_service.h"
#include "settings/app_state.h"
#include "test_await.h"
#include "theme/icons.h"
#include "ui/root_shell.h"
#include "widgets/snack_bar.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using zelk::app::testing::await;
using zelk::app::testing::DebugLines;

class StartupTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::shared_ptr<AppState> state_;

  // Loads the fake core library of the named variant and initialises the core with it; a load
  // failure is passed on as the error.
  CoreResult<void> initWith(const char* variant) {
    auto lib = CoreLib::load(QStringLiteral(ZELK_APP_FAKE_DIR "/%1/libzelk_ffi.so").arg(variant), variant);
    if (!lib) return std::unexpected(lib.error());
    return CoreLib::instance().init(*lib);
  }

 private slots:
  void initTestCase() {
    // Runs once, before the first case, so all cases share this state.
    state_ = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir_.path(), "/x")}, this));
  }

  void minimized_argument() {
    QVERIFY(argsRequestMinimized({"zelkapp", "--minimized"}));
    QVERIFY(argsRequestMinimized({"zelkapp", "/minimized"}));
    QVERIFY(!argsRequestMinimized({"zelkapp", "--Minimized"}));
    QVERIFY(!argsRequestMinimized({"zelkapp", "-minimized"}));
    QVERIFY(!argsRequestMinimized({"zelkapp", "--minimized=1"}));
  }

  void missing_library_falls_back_to_the_demonstration_service() {
    // Sets the library directory variable to a path that does not exist, so the initialize
    // callback below is expected to fail.
    qputenv(CoreLib::kLibraryDirEnv, dir_.filePath("nowhere").toUtf8());
    DebugLines log;
    bool asked = false;
    auto chosen = chooseService(
        *state_,
        [&]() -> CoreResult<void> {
          auto located = CoreLib::locateLibrary(dir_.path(), dir_.path());
          if (!located) return std::unexpected(located.error());
          return CoreLib::instance().init(*located);
        },
        [&] { return asked = true; });
    // Unset before the checks, because a failing QVERIFY returns from the case and would leave the
    // variable set for later cases.
    qunsetenv(CoreLib::kLibraryDirEnv);
    QVERIFY(!chosen.realEngine);
    QVERIFY(dynamic_cast<MockRemoteService*>(chosen.service.get()));
    QVERIFY(!asked);  // the agent test needs a usable core library
    QCOMPARE(log.count("[zelk-ffi] falling back to MockRemoteService: "), 1);
  }

  void another_build_falls_back_too() {
    // The otherbuild fake library must fail in initWith, so the demonstration service is chosen
    // here as well.
    auto chosen = chooseService(*state_, [&] { return initWith("otherbuild"); }, [] { return true; });
    QVERIFY(!chosen.realEngine);
    QVERIFY(dynamic_cast<MockRemoteService*>(chosen.service.get()));
  }

  void loaded_core_chooses_by_the_agent() {
    auto inProcess = chooseService(*state_, [&] { return initWith("good"); }, [] { return false; });
    QVERIFY(inProcess.realEngine);
    QVERIFY(dynamic_cast<CoreRemoteService*>(inProcess.service.get()));
    // Runs after the first call has initialised the good fake library; only the agent answer
    // differs, and it switches to the agent-backed service.
    auto agent = chooseService(*state_, &CoreRemoteService::initialize, [] { return true; });
    QVERIFY(agent.realEngine);
    QVERIFY(dynamic_cast<ServiceHostRemoteService*>(agent.service.get()));
  }

  void root_shell_rail_or_bottom_bar_and_pages_kept() {
    MockRemoteService service;
    ZelkAppWidget window(service, false, *state_);
    window.show();
    auto* shell = window.shell();
    QCOMPARE(window.windowTitle(), QString("Brevane"));
    QVERIFY(!window.windowIcon().pixmap(22, 22).isNull());
    QCOMPARE(shell->title(), QString("Brevane"));
    window.resize(760, 500);
    // QTRY waits until the layout has applied the resize; 760 pixels still counts as wide, while
    // 759 switches to the bottom bar.
    QTRY_COMPARE(shell->width(), 760);
    QVERIFY(shell->wide());
    QVERIFY(shell->rail()->isVisible());
    QVERIFY(!shell->bottomBar()->isVisible());
    window.resize(759, 500);
    QTRY_COMPARE(shell->width(), 759);
    QVERIFY(!shell->wide());
    QVERIFY(!shell->rail()->isVisible());
    QVERIFY(shell->bottomBar()->isVisible());
    // Kept so the check below can show that switching pages does not rebuild them.
    QWidget* home = shell->page(0);
    shell->bottomBar()->setCurrentIndex(1);
    QCOMPARE(shell->selected(), 1);
    QCOMPARE(shell->title(), QString("Settings"));
    shell->rail()->setCurrentIndex(0);
    QCOMPARE(shell->selected(), 0);
    QCOMPARE(shell->page(0), home);  // the same page, with its state
    // Each destination with its icon and label; the selected one highlighted in both.
    for (NavigationBar* nav : {shell->rail(), shell->bottomBar()}) {
      QCOMPARE(nav->count(), 2);
      QCOMPARE(nav->destination(0)->text(), QString("Home"));
      QCOMPARE(nav->destination(0)->iconName(), QString("home"));
      QCOMPARE(nav->destination(1)->text(), QString("Settings"));
      QCOMPARE(nav->destination(1)->iconName(), QString("settings"));
      QVERIFY(nav->destination(0)->isChecked());
      QVERIFY(!nav->destination(1)->isChecked());
    }
    // Pressing a destination selects it.
    QTest::mouseClick(shell->bottomBar()->destination(1), Qt::LeftButton);
    // A click on the bottom bar's destination also checks the matching destination in the rail and
    // changes the app bar icon.
    QCOMPARE(shell->selected(), 1);
    QVERIFY(shell->rail()->destination(1)->isChecked());
    QCOMPARE(shell->appBarIcon()->property("icon").toString(), QString("cast"));
  }

  void snack_bars_stand_above_the_bottom_bar() {
    MockRemoteService service;
    ZelkAppWidget window(service, false, *state_);
    // At 400 pixels wide the shell shows the bottom bar, which the snack bar must stay clear of.
    window.resize(400, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* nav = window.shell()->bottomBar();
    QTRY_VERIFY(nav->isVisible());
    SnackBar::show(&window, "A message long enough to take two lines in a narrow window of four hundred pixels");
    auto* bar = window.findChild<SnackBar*>();
    QVERIFY(bar && bar->isVisible());
    // The bar's rectangle in window coordinates, so it can be compared with the snack bar's
    // geometry.
    const QRect navRect(nav->mapTo(&window, QPoint(0, 0)), nav->size());
    QVERIFY(!bar->geometry().intersects(navRect));
    // Back at the window's bottom once the bar is gone (wide window).
    window.resize(1000, 700);
    QTRY_VERIFY(!nav->isVisible());
    SnackBar::show(&window, "Wide");
    // With the bottom bar hidden, the snack bar reaches lower than the point where the bar began.
    QVERIFY(bar->geometry().bottom() > navRect.top());
  }

  void logo_and_icon_font_are_built_in() {
    // Resources of the application library reach every program that links it.
    QVERIFY(!QIcon(":/assets/tray_icon.png").pixmap(22, 22).isNull());
    QVERIFY(QFile::exists(":/fonts/MaterialIcons-Regular.ttf"));
    QVERIFY(!iconFontFamily().isEmpty());
    QFont f(iconFontFamily());
    // Without font merging, the metrics check the icon font itself rather than fallback fonts that
    // might hold the code point.
    f.setStyleStrategy(QFont::NoFontMerging);
    const QFontMetrics m(f);
    // Every named icon must have a glyph, and a failure message names the icon.
    for (const QString& name : iconNames()) QVERIFY2(m.inFontUcs4(iconCodepoint(name)), qPrintable(name));
  }

  void tray_hides_on_close_copies_the_id_and_shows_again() {
    QWidget window;
    window.show();
    QString id;
    TrayService tray(&window, [&] { return id; }, false);
    QVERIFY(tray.install());
    window.close();
    QVERIFY(!window.isVisible());  // hidden, not closed
    tray.onTrayMenuItemClick("copy_id");
    QCOMPARE(QApplication::clipboard()->text(), QString());
    // The ID is read through the callback at each click, so changing id here changes what is
    // copied.
    id = "offline";
    tray.onTrayMenuItemClick("copy_id");
    QCOMPARE(QApplication::clipboard()->text(), QString("offline"));
    tray.onTrayMenuItemClick("show");
    QVERIFY(window.isVisible());
    QStringList keys;
    // Lists the menu as data:text pairs, with "-" for separators, to check both order and labels.
    for (auto* a : tray.menu()->actions()) keys << (a->isSeparator() ? "-" : a->data().toString() + ":" + a->text());
    QCOMPARE(keys, (QStringList{"show:Show Brevane", "copy_id:Copy ID", "-", "quit:Quit"}));
    tray.uninstall();
    window.close();
    QVERIFY(!window.isVisible());  // closes normally once the tray is gone
  }

  void no_tray_means_no_hiding() {
    QWidget window;
    window.show();
    TrayService tray(&window, [] { return QString(); }, true);
    // Only meaningful where no tray exists, since elsewhere install would succeed.
    if (QSystemTrayIcon::isSystemTrayAvailable()) QSKIP("this desktop has a tray");
    DebugLines log;
    QVERIFY(!tray.install());
    QCOMPARE(log.count("[tray] install failed: "), 1);
    window.close();
    QVERIFY(!window.isVisible());
  }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
