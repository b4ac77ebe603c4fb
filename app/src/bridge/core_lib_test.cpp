/*
 * Drives CoreLib and the typed client against prebuilt fake builds of the core library, all in one
 * process, so the slots depend on running in order. The location and pre-init cases run while
 * nothing is bound. Then a build with another digest is refused, and the "partial" fake is
 * initialised once and kept in partial_ for every later case. Later cases reach into that fake
 * through probe exports found with dlsym (last call text, retain and release counters, hosting
 * sink, session script). These probes check what the bridge passed, kept and freed, while await
 * and DebugLines wait for futures and capture logged lines.
 */
#include "bridge/core_client.h"
#include "bridge/core_lib.h"

#include "test_await.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

using namespace zelk::app;
using zelk::app::testing::await;
using zelk::app::testing::DebugLines;

namespace {

// Builds the path of one fake build from the compile-time ZELK_APP_FAKE_DIR; fake("good") gives
// that folder plus "/good/libzelk_ffi.so".
QString fake(const char* variant) { return QStringLiteral(ZELK_APP_FAKE_DIR "/%1/libzelk_ffi.so").arg(variant); }

// Finds a probe export by name in a loaded fake and casts it to the caller's function type; dlsym
// gives a null pointer when the name is absent.
template <class F>
F fakeFn(const LoadedLibrary& lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib.handle, name));
}

// Copies under the exact file name the location rule looks for, making the folder first; a failed
// QVERIFY here returns from this helper only, though the test is still marked failed.
void copyTo(const QString& from, const QString& dir) {
  QDir().mkpath(dir);
  QVERIFY(QFile::copy(from, dir + "/libzelk_ffi.so"));
}

}  // namespace

// One process, one bridge: the cases run in order, before and after init.
class CoreLibTest : public QObject {
  Q_OBJECT
  std::optional<LoadedLibrary> partial_;

 private slots:
  // Puts the program folder and the current folder side by side under one temporary root, so the
  // current folder's parent is work and every candidate stays inside the temporary tree.
  void location_rule() {
    QTemporaryDir root;
    const QString program = root.filePath("app/bin"), cwd = root.filePath("work/run");
    QDir().mkpath(program);
    QDir().mkpath(cwd);
    {
      DebugLines log;
      // With no copy anywhere, the rule succeeds with an empty optional rather than an error, and
      // logs the fallback line.
      auto none = CoreLib::locateLibrary(program, cwd);
      QVERIFY(none && !*none);
      QCOMPARE(log.lines(), QStringList{"[zelk-ffi] libzelk_ffi.so not found near the app; using default loader"});
    }
    // Only the parent's target/debug holds it: the fourth candidate.
    copyTo(fake("good"), root.filePath("work/target/debug"));
    {
      DebugLines log;
      auto found = CoreLib::locateLibrary(program, cwd);
      QVERIFY(found && *found);
      QCOMPARE(log.lines(), QStringList{"[zelk-ffi] loading " + root.filePath("work/target/debug/libzelk_ffi.so")});
    }
    // Beside the program wins over target/release below the current folder.
    copyTo(fake("good"), cwd + "/target/release");
    copyTo(fake("good"), program);
    DebugLines log;
    // The copy under work/target/debug from the step before is still present, so this is a choice
    // among three copies, and the logged path shows which one was taken.
    auto found = CoreLib::locateLibrary(program, cwd);
    QVERIFY(found && *found);
    QCOMPARE(log.lines(), QStringList{"[zelk-ffi] loading " + program + "/libzelk_ffi.so"});
    // A file that is no library fails the rule with the loader's error.
    QFile junk(root.filePath("junk/libzelk_ffi.so"));
    QDir().mkpath(root.filePath("junk"));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a library");
    junk.close();
    // The junk folder is passed as the program folder, so its file is found first; the rule then
    // fails with the loader's error instead of moving on to the good copy under the current
    // folder's target/release.
    auto bad = CoreLib::locateLibrary(root.filePath("junk"), cwd);
    QVERIFY(!bad);
    QVERIFY(bad.error().message.contains("cannot load"));
  }

  // Runs before any init: a synchronous call on a directly built client returns the
  // not-initialised message, and the asynchronous create resolves with Kind::State.
  void calls_before_init_fail_and_call_nothing() {
    ZelkAppImpl app(0x1000, 64, nullptr);
    auto id = app.myId();
    QVERIFY(!id);
    QCOMPARE(id.error().message, CoreLib::notInitialised().message);
    auto created = await(zelkAppNew("localhost:1", "n", "host", "", true));
    QCOMPARE(created.error().kind, CoreError::Kind::State);
  }

  void default_loader_names_the_folder_it_tried() {
    // The environment folder points at a path that does not exist and is unset right after, so no
    // later case sees it; the error must name the full file path that was tried.
    qputenv(CoreLib::kLibraryDirEnv, "/nonexistent/zelk");
    auto lib = CoreLib::defaultLoad(QDir::currentPath());
    qunsetenv(CoreLib::kLibraryDirEnv);
    QVERIFY(!lib);
    QVERIFY2(lib.error().message.contains("/nonexistent/zelk/libzelk_ffi.so"), qPrintable(lib.error().message));
  }

  // The other build loads as a file but fails the digest check in init. Its probe shows no post
  // function was installed, and initialized() stays false, so the next case can still initialise.
  void another_build_is_refused_before_anything_else() {
    auto other = CoreLib::load(fake("otherbuild"), "other");
    QVERIFY(other);
    auto r = CoreLib::instance().init(*other);
    QVERIFY(!r);
    QVERIFY(r.error().message.contains("different code"));
    QVERIFY(!fakeFn<bool (*)()>(*other, "fake_post_installed")());
    QVERIFY(!CoreLib::instance().initialized());
  }

  void init_then_refuses_a_second_init() {
    auto lib = CoreLib::load(fake("partial"), "partial");
    QVERIFY(lib);
    // This handle stays the bridge's library for every later case, and the probes below are looked
    // up in it.
    partial_ = *lib;
    QVERIFY(CoreLib::instance().init(*lib));
    QVERIFY(fakeFn<bool (*)()>(*lib, "fake_post_installed")());
    auto again = CoreLib::instance().init(*lib);
    QVERIFY(!again);
    QVERIFY(again.error().message.contains("twice"));
  }

  void synchronous_and_asynchronous_calls() {
    auto app = await(zelkAppNew("localhost:21116", "My PC", "host", "/tmp/x", true));
    QVERIFY(app);
    // The fake records its arguments as one line of text; the bool true shows up as 1.
    QCOMPARE(QString(fakeFn<const char* (*)()>(*partial_, "fake_last_call")()), QString("new localhost:21116 My PC host /tmp/x 1"));
    QCOMPARE(*(*app)->myId(), QString("123456789"));
    auto hosts = (*app)->pinnedHosts();
    QVERIFY(hosts);
    QCOMPARE(hosts->size(), 2);
    QCOMPARE(hosts->at(1).name, QString("Home"));
    QCOMPARE((*app)->pairedDevices()->at(0).lastSeen, std::nullopt);
    auto unpair = (*app)->unpairDevice("k");
    // An error reply on an operation that has an error decoder becomes Kind::Core, and its
    // toString wraps the core's text.
    QCOMPARE(unpair.error().toString(), QString("CoreException(no such device)"));

    auto pair = await((*app)->pair("1", "0000", "n"));
    QCOMPARE(pair.error().kind, CoreError::Kind::Core);
    QCOMPARE(pair.error().message, QString("auth_failed|wrong pairing code|x"));
    QCOMPARE(await((*app)->pair("1", "60917250", "Desk"))->name, QString("Desk"));

    // Several calls in flight: each reply reaches its own call.
    auto a = (*app)->connect("1", "wrong");
    // Both connects are started before either is awaited, so the two replies must not be crossed.
    auto b = (*app)->connect("1", "right");
    QCOMPARE(await(a).error().message, QString("auth_failed|wrong password"));
    QVERIFY(await(b));
    QCOMPARE(await(agentRequest("{\"cmd\":\"status\"}")).value(), QString("{\"echo\":{\"cmd\":\"status\"}}"));
  }

  void argument_order_and_a_missing_export() {
    auto app = *await(zelkAppNew("a:1", "n", "viewer", "", true));
    auto session = *await(app->connect("1", "right"));
    // The fake prints the pointer arguments in its own parameter order, with six decimals and
    // false as 0, which shows the client passes them in the export's order.
    QVERIFY(await(session->sendPointer(0.25, 0.75, -1, false)));
    QCOMPARE(QString(fakeFn<const char* (*)()>(*partial_, "fake_last_call")()),
             QString("pointer 0.250000 0.750000 -1 0"));
    auto reboot = await(session->reboot(false));
    QVERIFY(!reboot);
    // The unbound reboot export fails as an ordinary failed result whose message names the symbol,
    // and the same session still serves the calls that follow.
    QVERIFY(reboot.error().message.contains("zelkapp_wire_ZelkSession_reboot"));
    QVERIFY(await(session->setQuality(FfiQuality::quality)));
    // The enum value is passed to the export as its integer, 2.
    QCOMPARE(QString(fakeFn<const char* (*)()>(*partial_, "fake_last_call")()), QString("quality 2"));
    QCOMPARE(await(session->linkPath()).value(), QString("relay"));
  }

  void handles_are_retained_per_call_and_released_once() {
    auto retains = fakeFn<int (*)()>(*partial_, "fake_retains");
    auto releases = fakeFn<int (*)()>(*partial_, "fake_releases");
    // Earlier cases already moved the counters, so only the differences from these starting values
    // are checked.
    const int r0 = retains(), d0 = releases();
    {
      auto app = *await(zelkAppNew("a:1", "n", "viewer", "", true));
      // Creating the app takes no retain; each of the next two synchronous calls adds exactly one.
      QCOMPARE(retains(), r0);
      app->myId();
      app->fingerprint();
      QCOMPARE(retains(), r0 + 2);
    }
    // Dropping the last reference to the app at the end of the scope releases its handle once.
    QCOMPARE(releases(), d0 + 1);
  }

  void stream_buffers_until_subscribed_in_order() {
    auto app = *await(zelkAppNew("a:1", "n", "host", "", true));
    auto stream = app->startHosting();
    // Events arrive before anyone listens: the stream closes its port once the end is in.
    const auto sink = fakeFn<std::int64_t (*)()>(*partial_, "fake_last_hosting_sink")();
    QVERIFY(PortRegistry::instance().isOpen(sink));
    // No one has listened yet, and the port closes only when EventStream::end runs, so the wait of
    // up to 30 seconds ends once the last buffered item is in.
    QTRY_VERIFY_WITH_TIMEOUT(!PortRegistry::instance().isOpen(sink), 30000);
    QStringList seen;
    bool done = false;
    // listen replays the buffer on a queued call, so all 200 events arrive in posting order and
    // the done callback comes last.
    stream->listen(this, [&](const FfiSessionEvent& e) { seen << *e.text; }, [](const CoreError&) { QFAIL("error"); },
                   [&] { done = true; });
    QTRY_VERIFY(done);
    QCOMPARE(seen.size(), 200);
    for (int i = 0; i < 200; ++i) QCOMPARE(seen[i], QString::number(i));
  }

  void session_events_decode_and_frames_are_adopted() {
    auto released = fakeFn<int (*)()>(*partial_, "fake_released_frames");
    auto app = *await(zelkAppNew("a:1", "n", "viewer", "", true));
    auto session = *await(app->connect("1", "right"));
    QList<FfiSessionEvent> events;
    bool done = false;
    const int before = released();
    {
      auto stream = session->events();
      stream->listen(this, [&](const FfiSessionEvent& e) { events << e; }, [](const CoreError&) {}, [&] { done = true; });
      QTRY_VERIFY(done);
    }
    QCOMPARE(events.size(), 4);
    QCOMPARE(events[0].kind, FfiEventKind::video);
    QCOMPARE(events[0].frame->pixels.size(), 32);
    // The pixel bytes are the library's own buffer wrapped in ExtBytes, and the 32-byte size comes
    // from that buffer.
    QVERIFY(events[0].frame->pixels.external);  // used in place, not copied
    QCOMPARE(events[0].frame->pixels.data()[0], std::uint8_t(0x7f));
    // The events list still holds the frame, so its release callback has not run yet.
    QCOMPARE(released(), before);
    // A 64-bit field holding the largest unsigned value decodes without truncation.
    QCOMPARE(events[2].file->done, std::numeric_limits<std::uint64_t>::max());
    QCOMPARE(*events[3].text, QString("host ended the session"));
    events.clear();
    // Clearing the list drops the last reference to the frame's ExtBytes, which runs the release
    // callback once.
    QCOMPARE(released(), before + 1);
  }

  void stream_errors_end_the_stream_after_earlier_events() {
    auto setScript = fakeFn<void (*)(const char*)>(*partial_, "fake_set_session_script");
    auto app = *await(zelkAppNew("a:1", "n", "viewer", "", true));
    auto session = *await(app->connect("1", "right"));
    // With this script the fake posts three events that decode and then one that does not, so the
    // error arrives after them and is followed by done.
    setScript("bad-kind");
    int seen = 0;
    QString error;
    bool done = false;
    auto stream = session->events();
    stream->listen(this, [&](const FfiSessionEvent&) { ++seen; }, [&](const CoreError& e) { error = e.message; },
                   [&] { done = true; });
    QTRY_VERIFY(done);
    QCOMPARE(seen, 3);
    QVERIFY(error.startsWith("index error"));

    setScript("short");
    done = false;
    auto s2 = session->events();
    // An empty event callback is allowed, because flush checks each callback before calling it.
    s2->listen(this, {}, [&](const CoreError& e) { error = e.message; }, [&] { done = true; });
    QTRY_VERIFY(done);
    // A record one item short fails the length check in toList.
    QCOMPARE(error, QString("unexpected arr length: expect 7 but see 6"));
    // Restores the fake's default script so that later streams behave as before.
    setScript("session");
  }

  void reply_rules() {
    auto reply = [](std::vector<CoreValue> items) { return CoreValue{CoreValue::List(std::move(items))}; };
    Decoder<Unit> none = [](const CoreValue&) -> CoreResult<Unit> { return Unit{}; };
    // An action outside 0 to 3 is a protocol error that names the number.
    auto unsupported = CoreLib::decodeReply(reply({CoreValue{std::int32_t(7)}}), none, true);
    QCOMPARE(unsupported.error().message, QString("Unsupported message (action=7)"));
    auto fault = CoreLib::decodeReply(reply({CoreValue{std::int32_t(3)}, CoreValue{QString("bad")}}), none, true);
    QCOMPARE(fault.error().toString(), QString("CoreFaultException(bad)"));
    // The same core error with errorDecoder false becomes a protocol error, not a Core error.
    auto noDecoder = CoreLib::decodeReply(reply({CoreValue{std::int32_t(1)}, CoreValue{QString("x")}}), none, false);
    QCOMPARE(noDecoder.error().kind, CoreError::Kind::Protocol);
    // End of stream (action 2) is an error when it arrives on a reply port.
    auto eos = CoreLib::decodeReply(reply({CoreValue{std::int32_t(2)}}), none, true);
    QVERIFY(!eos);
  }
};

// QTEST_MAIN runs the private slots in declaration order, which the shared singleton's order of
// cases relies on.
QTEST_MAIN(CoreLibTest)
#include "core_lib_test.moc"
