// The session host in-process against a real zelk-rendezvous and a real
// viewer engine over loopback QUIC; the desktop side through the real
// control-socket client.
#include "zelk/agent/session_host.hpp"

#include <csignal>
#include <future>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "agent_test_support.hpp"
#include "process.hpp"
#include "engine_test_support.hpp"
#include "rendezvous_process.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/agent_state.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/base/log.hpp"
#include "zelk/control/client.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/engine_runtime.hpp"
#include "zelk/core/viewer.hpp"
#include "zelk/core/viewer_pairing.hpp"

namespace zelk::agent {
namespace {

using namespace std::chrono_literals;
using rendezvous::testing::RendezvousProcess;
using testing::EnvOverride;
using testing::eventually;
using testing::ScratchDir;

// The fixed password SetUp protects into every test's config; connect() sends it unless a test
// passes another.
constexpr std::string_view kPassword = "483920";

// One rendezvous server per suite; per test a scratch directory, agent-dir and machine-key
// overrides, a control-socket path and a strand on the process-wide engine runtime on which the
// host loop runs.
class SessionHost : public ::testing::Test {
 protected:
  // Started once before the suite's first test and shared by all its tests; TearDownTestSuite
  // deletes it after the last one.
  static void SetUpTestSuite() { server_ = new RendezvousProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Each test starts from a config that points at the shared server and holds the protected fixed
  // password; tests may change it further before start_host saves it.
  void SetUp() override {
    config.rendezvous = server_->rendezvous_text();
    config.display_name = "Front desk";
    ASSERT_TRUE(protect_password(config, kPassword));
  }
  // The session host's loop has no end of its own. A hosted session is
  // ended first, then the loop is cancelled and everything that holds an
  // engine lets go of it. The engines run on the process-wide runtime, as in
  // the program, so late work of theirs (the blocking pool's) still finds a
  // runtime there. Nothing the runtime still runs refers to the fixture.
  void TearDown() override {
    // With no context, or a context without an engine, there is no hosted session to end and the
    // wait is skipped.
    if (context && context->engine()) {
      // The lambda accepts a null engine and then reports nothing done.
      context->with_engine([](HostedEngine* e) { return e != nullptr && e->end_hosting_session(); });
      EXPECT_TRUE(testing::eventually(
          [&] { return context->with_status([](const AgentStatus& s) { return !s.connected.has_value(); }); }, 10s))
          << "the hosted session did not end";
    }
    // Cancellation signals are not thread-safe in asio, so the emit runs on the agent strand that
    // the loop's slot belongs to; the promise keeps TearDown waiting until the emit has actually
    // happened.
    std::promise<void> emitted;
    asio::post(agent_strand, [this, &emitted] {
      stop_signal.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
    // Weak pointers record both engines without keeping them alive, so the last wait can prove
    // nobody else still holds them.
    std::weak_ptr<core::Engine> viewer_engine = viewer;
    viewer.reset();
    std::weak_ptr<HostedEngine> hosted;
    if (context) hosted = context->engine();
    // Only a loop started by spawn_host sets loop_ended; a test that awaits run_host_helper
    // directly leaves loop_spawned false and skips this wait.
    if (loop_spawned) {
      EXPECT_TRUE(testing::eventually([&] { return loop_ended.load(); }, 10s)) << "the session host's loop did not end";
    }
    // The context's engine reference is dropped only after the loop has ended, so the loop cannot
    // hand it out again.
    if (context) context->set_engine(nullptr);
    EXPECT_TRUE(testing::eventually([&] { return viewer_engine.expired() && hosted.expired(); }, 10s))
        << "an engine outlived the test";
  }

  // The completion handler ignores both the exception and the AgentError and only marks the loop
  // as ended, which is what TearDown waits for.
  void spawn_host(HostLoopOptions options) {
    loop_spawned = true;
    asio::co_spawn(agent_strand, run_host_helper(config, std::move(options)),
                   asio::bind_cancellation_slot(stop_signal.slot(), [this](std::exception_ptr, AgentError) {
                     loop_ended = true;
                   }));
  }

  // Runs the awaitable on the engine runtime and blocks the test thread for its result; instead of
  // hanging past `limit` (60 s by default) it throws.
  template <class T>
  T await(asio::awaitable<T> op, std::chrono::seconds limit = 60s) {
    auto f = asio::co_spawn(runtime, std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the operation did not finish");
    return f.get();
  }

  // `personal` picks the engine kind: in these tests a personal host refuses unpaired devices,
  // while a non-personal one answers through the allow list. Everything else points the host at
  // the scratch directory, a mock capture source and short timings.
  HostLoopOptions host_options(bool personal) {
    HostLoopOptions o;
    o.round.personal = personal;
    o.round.env = core::testing::env_of({{"TMPDIR", (scratch / "tmp").string()},
                                         {"HOME", (scratch / "home").string()},
                                         {"ZELK_CAPTURE_SOURCE", "mock"}});
    o.round.tuning.transport = core::testing::quick_transport();
    o.round.tuning.link = core::testing::quick_link_timings();
    // An empty interface list is given to the host's tuning.
    o.round.tuning.interfaces = core::testing::interfaces_of({});
    o.round.host_timings.consent_wait = 5s;
    o.round.host_timings.close_wait = 1s;
    o.control.socket_path = socket;
    // The loop hands its HostContext out through this callback; tests and TearDown reach the
    // engine, status and password through the stored pointer.
    o.on_context = [this](std::shared_ptr<HostContext> c) { context = std::move(c); };
    return o;
  }

  // Starts the session host and waits until it has registered and hosts.
  void start_host(bool personal = true) {
    ASSERT_TRUE(save_config(config));
    spawn_host(host_options(personal));
    // status() gives nullopt while the socket is not yet served, which counts as not online.
    ASSERT_TRUE(eventually([&] {
      auto s = status();
      // Saved to disk as well as handed to the loop, so the stored configuration matches what the
      // loop runs with; SetPassword later rewrites it and the first test reads it back with
      // load_config.
      return s && s->online;
    })) << "the session host did not start hosting";
  }

  void start_viewer() {
    // The viewer gets its own scratch directory and HOME and the same rendezvous address as the
    // host.
    auto c = core::testing::test_config(viewer_dir, server_->rendezvous_address(), {{"HOME", viewer_dir.path()}}, {});
    c.role = core::Role::Viewer;
    c.display_name = "Dana's laptop";
    auto started = await(core::start_engine(std::move(c)));
    ASSERT_TRUE(started) << started.error().message();
    viewer = *started;
  }

  // A single StatusRequest with a 5 s deadline; a failed exchange or a reply of any other type
  // gives nullopt.
  std::optional<control::Status> status() {
    control::ClientOptions o;
    o.socket_path = socket.string();
    o.deadline = 5s;
    auto r = control::exchange_with_agent(control::StatusRequest{}, o);
    if (!r || !std::holds_alternative<control::Status>(*r)) return std::nullopt;
    return std::get<control::Status>(*r);
  }
  control::Reply ask(const control::Request& req) { return testing::ask_agent(socket, req); }

  // A connect's outcome: the session, or the refusal code (or the error text).
  struct Attempt {
    std::shared_ptr<core::ViewerSession> session;
    std::string code;
  };
  // Only a non-empty EngineError code is taken as the refusal code; every other failure is
  // recorded by its message, so `code` is non-empty whenever `session` is null.
  Attempt connect(std::string password = std::string(kPassword)) {
    auto op = [](std::shared_ptr<core::Engine> v, std::string id, std::string pw) -> asio::awaitable<Attempt> {
      core::ViewerOptions options;
      options.connect_limit = 30s;
      auto r = co_await core::connect(std::move(v), std::move(id), std::move(pw), options);
      Attempt a;
      if (r) {
        a.session = *r;
      } else if (const auto* e = r.error().as<core::EngineError>(); e && !e->code.empty()) {
        a.code = e->code;
      } else {
        a.code = r.error().message();
      }
      co_return a;
    };
    return await(op(viewer, host_id(), std::move(password)));
  }
  // Dereferences status() unchecked, so it may only be called while the host serves its socket.
  std::string host_id() { return status()->device_id; }


  static RendezvousProcess* server_;
  ScratchDir scratch;
  core::testing::ScratchDir viewer_dir;
  // Declared after `scratch`, so they are built from its path and, being destroyed first, restored
  // before the scratch directory goes.
  EnvOverride dir{"ZELKAPP_AGENT_DIR", (scratch / "agent").string()};
  EnvOverride key{"ZELKAPP_MACHINE_KEY", (scratch / "machine.key").string()};
  std::filesystem::path socket = scratch / "Brevane-agent";
  AgentConfig config;
  // Must stay declared before agent_strand, which is built from it during member initialisation.
  asio::any_io_executor runtime = core::EngineRuntime::global().executor();
  std::shared_ptr<HostContext> context;
  std::shared_ptr<core::Engine> viewer;
  // The agent's tasks run on one strand, so that the loop can be cancelled.
  asio::strand<asio::any_io_executor> agent_strand = asio::make_strand(runtime);
  asio::cancellation_signal stop_signal;
  bool loop_spawned = false;
  // Atomic because the loop's completion handler sets it on a runtime thread while the test thread
  // polls it.
  std::atomic<bool> loop_ended{false};
};

RendezvousProcess* SessionHost::server_ = nullptr;

// The tests share the process-wide engine runtime. Its threads are stopped
// once every test has run, while the process is still whole: left running,
// one of them could still be finishing a task while the process's static
// objects are destroyed.
class HaltEngineRuntime : public ::testing::Environment {
 public:
  // Runs once, after the last test of every suite.
  void TearDown() override { core::EngineRuntime::global().halt(); }
};
// Registered during static initialisation, before main runs the tests; gtest takes ownership of
// the environment.
const auto* const halt_engine_runtime = ::testing::AddGlobalTestEnvironment(new HaltEngineRuntime);

TEST_F(SessionHost, RegistersPairsAdmitsThePairedDeviceAndIsManagedThroughTheSocket) {
  start_host();
  auto s = *status();
  // The device id the host reports must match the one it wrote to the state file.
  auto state = read_agent_state(state_path());
  ASSERT_TRUE(state) << state.error().full();
  EXPECT_EQ(state->device_id, s.device_id);
  EXPECT_FALSE(s.device_id.empty());
  EXPECT_EQ(s.public_key.size(), 64u);
  EXPECT_EQ(s.connected, std::nullopt);

  start_viewer();
  // Unpaired devices are refused by the personal engine.
  EXPECT_EQ(connect().code, "not_paired");

  // The pairing code comes over the control socket and is what the viewer presents to the host's
  // id.
  auto code = std::get<control::Code>(ask(control::StartPairingRequest{}));
  auto paired = await(core::pair(viewer, host_id(), code.code, "Front desk PC"));
  ASSERT_TRUE(paired) << paired.error().message();
  // The refusal before was an alert (seq 1); the pairing follows it.
  ASSERT_TRUE(eventually([&] { return status()->events.size() == 2; }));
  s = *status();
  EXPECT_EQ(s.events[0].kind, control::EventKind::Alert);
  EXPECT_EQ(s.events[1], (control::Event{2, control::EventKind::Paired, "Dana's laptop"}));
  ASSERT_EQ(s.paired.size(), 1u);
  EXPECT_EQ(s.paired[0].key, viewer->identity()->key_hex());
  auto device_name = s.paired[0].name;

  auto a = connect();
  ASSERT_TRUE(a.session) << a.code;
  EXPECT_TRUE(eventually([&] { return status()->connected == device_name; }));
  // The first Disconnect ends a live session and reports changed; the second finds nothing
  // connected and reports unchanged.
  EXPECT_EQ(std::get<control::Done>(ask(control::DisconnectRequest{})).changed, true);
  EXPECT_TRUE(eventually([&] { return status()->connected == std::nullopt; }));
  EXPECT_EQ(std::get<control::Done>(ask(control::DisconnectRequest{})).changed, false);

  // A new password holds for the next connections, and for the next runs.
  EXPECT_EQ(std::get<control::Done>(ask(control::SetPasswordRequest{"n3w pass"})).changed, true);
  // The old fixed password is refused at once; any refusal code or error text will do.
  EXPECT_NE(connect().code, "");
  auto b = connect("n3w pass");
  ASSERT_TRUE(b.session) << b.code;
  EXPECT_EQ(context->password(), "n3w pass");
  // Unprotecting the saved config gives the new password, so it survives into a later run.
  EXPECT_EQ(*unprotect_password(*load_config()), "n3w pass");
  ask(control::DisconnectRequest{});

  EXPECT_EQ(std::get<control::Done>(ask(control::UnpairRequest{viewer->identity()->key_hex()})).changed, true);
  // After unpairing, even the current password is met with not_paired.
  EXPECT_EQ(connect("n3w pass").code, "not_paired");
}

// `list_the_viewer` decides whether the technicians list holds the viewer's label; `admitted` is
// the expected outcome.
struct ConsentCase {
  const char* name;
  bool allow_any;
  bool list_the_viewer;
  bool admitted;
};

class SessionHostConsent : public SessionHost, public ::testing::WithParamInterface<ConsentCase> {};

TEST_P(SessionHostConsent, TheAllowListAnswers) {
  const auto& c = GetParam();
  auto log_file = scratch / "host.log";
  // Log output goes to a file so the host's consent decision can be read back; the console is
  // restored at the end.
  ASSERT_TRUE(log::use_file(log_file));
  start_viewer();
  auto key = viewer->identity()->key_hex();
  config.allow_any = c.allow_any;
  // The technician's label as entered: upper case, in groups.
  config.technicians = {c.list_the_viewer ? key.substr(0, 4) + "-" + key.substr(4, 4) : std::string("0000-ffff"),
                        "Dana's laptop"};
  // Upper-casing it means an admitted Listed case shows the host matches the label whatever its
  // case, e.g. key "ab12cd34..." listed as "AB12-CD34".
  for (auto& ch : config.technicians[0]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  start_host(/*personal=*/false);
  auto a = connect();
  if (c.admitted) {
    ASSERT_TRUE(a.session) << a.code;
    EXPECT_EQ(a.session->permissions(), kAgentGrant);
    EXPECT_TRUE(eventually([&] {
      auto connected = status()->connected;
      // The host reports the connected device by a label that is a prefix of the viewer's key hex.
      return connected && key.starts_with(*connected);
    }));
    auto label = *status()->connected;
    auto text = testing::read_all(log_file);
    // Both the consent decision and the granted permissions must appear as these exact log lines,
    // quoting the connected label.
    EXPECT_NE(text.find("zelk_agent::host: unattended consent decision label=\"" + label +
                        "\" name=\"Dana's laptop\" allowed=true\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("zelk_agent::host: device authenticated perms=Permissions { view: true, control: true, "
                        "clipboard: true, files: true, audio: false } peer=\"" + label + "\"\n"),
              std::string::npos)
        << text;
  } else {
    // A declined device gets the "declined" code, nothing connects and the decision is logged with
    // allowed=false.
    EXPECT_EQ(a.code, "declined");
    EXPECT_EQ(status()->connected, std::nullopt);
    EXPECT_NE(testing::read_all(log_file).find("name=\"Dana's laptop\" allowed=false\n"), std::string::npos);
  }
  log::use_console({});
}

// AllowAny admits a viewer that is not listed; NotListed with allow_any off declines it. The case
// name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Cases, SessionHostConsent,
                         ::testing::Values(ConsentCase{"Listed", false, true, true},
                                           ConsentCase{"NotListed", false, false, false},
                                           ConsentCase{"AllowAny", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The waits between runs, recorded instead of slept; the loop is parked once
// `count` waits were seen.
struct RecordedWaits {
  // `count` is fixed at construction; the wait that brings the record up to it parks the loop.
  explicit RecordedWaits(std::size_t n) : count(n) {}
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::size_t count;

  // Each call records the requested wait under the lock and returns at once, so the loop retries
  // without sleeping; from the count-th call on it parks on a 24-hour timer, freezing the loop
  // while the test reads the record.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleeper() {
    return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      bool park;
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
        park = waits.size() >= count;
      }
      if (park) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await forever.async_wait(asio::use_awaitable);
      }
    };
  }
  std::vector<std::chrono::milliseconds> get() {
    std::lock_guard lock(mu);
    return waits;
  }
};

TEST_F(SessionHost, FailedRunsBackOffUpToAMinute) {
  // A rendezvous text with no port makes every run fail, so every wait is a failure backoff.
  config.rendezvous = "no-port-here";
  RecordedWaits waits(7);
  auto options = host_options(true);
  options.sleep = waits.sleeper();
  ASSERT_TRUE(save_config(config));
  spawn_host(std::move(options));
  ASSERT_TRUE(eventually([&] { return waits.get().size() == 7; }));
  // Doubling from 3 s and capped at a minute: 3, 6, 12, 24, 48, then 60 s; the seventh recorded
  // wait parks the loop.
  EXPECT_EQ(waits.get(), (std::vector<std::chrono::milliseconds>{3s, 6s, 12s, 24s, 48s, 60s, 60s}));
  // The control socket serves meanwhile, without an engine.
  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->online);
}

TEST_F(SessionHost, ALostRendezvousLinkEndsTheRunAndTheNextWaitStartsAgainAtThreeSeconds) {
  // A rendezvous of its own, so killing it leaves the suite's shared server running.
  RendezvousProcess own;
  config.rendezvous = own.rendezvous_text();
  RecordedWaits waits(3);
  auto options = host_options(true);
  options.sleep = waits.sleeper();
  // Short registration, idle and keep-alive timings let the loss be noticed within seconds.
  options.round.tuning.registration_timeout = 2s;
  options.round.tuning.rendezvous_idle_timeout = 1s;
  options.round.tuning.rendezvous_keep_alive = 300ms;
  ASSERT_TRUE(save_config(config));
  spawn_host(std::move(options));
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return s && s->online;
  }));
  // Pushed while online, to show the event list outlives the run.
  context->push_event(EventKind::Alert, "kept across runs");
  own.kill_now();
  ASSERT_TRUE(eventually([&] { return waits.get().size() == 3; }, 60s));
  // After the normal end 3 s, then failures from 3 s again.
  EXPECT_EQ(waits.get(), (std::vector<std::chrono::milliseconds>{3s, 3s, 6s}));
  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->online);
  // Between runs the device id is empty and nothing is connected, while the event pushed earlier
  // is still listed.
  EXPECT_EQ(s->device_id, "");
  EXPECT_EQ(s->connected, std::nullopt);
  ASSERT_EQ(s->events.size(), 1u);
  EXPECT_EQ(s->events[0].text, "kept across runs");
}

// The program itself, stopped as its service stops it: the viewer is told
// the session ended (SessionEnd) instead of staying on a frozen picture
// until its link times out.
TEST_F(SessionHost, AStoppedSessionHostProcessEndsItsViewersSessionFirst) {
  ASSERT_TRUE(save_config(config));
  std::filesystem::create_directories(scratch / "home");
  std::filesystem::create_directories(scratch / "tmp");
  // The program is taken from ZELK_TEST_BIN_DIR when set, otherwise from a path relative to the
  // working directory.
  const char* bin = std::getenv("ZELK_TEST_BIN_DIR");
  auto program = std::filesystem::path(bin ? bin : ".") / "core" / "zelk-agent" / "zelk-agent";
  SpawnOptions spawn;
  spawn.output_file = (scratch / "host.out").string();
  auto pid = spawn_process({program.string(), "host"},
                           environment_with({"ZELKAPP_AGENT_SOCKET=" + socket.string(), "ZELK_CAPTURE_SOURCE=mock",
                                             "HOME=" + (scratch / "home").string(),
                                             "TMPDIR=" + (scratch / "tmp").string()}),
                           spawn);
  ASSERT_TRUE(pid);
  // Its destructor kills and reaps the child however the test returns, early assertion failures
  // included.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      ::kill(pid, SIGKILL);
      wait_for_child(pid, 10s);
    }
  } kill_at_end{*pid};
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return s && s->online;
  })) << testing::read_all(scratch / "host.out");

  start_viewer();
  auto code = std::get<control::Code>(ask(control::StartPairingRequest{}));
  auto paired = await(core::pair(viewer, host_id(), code.code, "Front desk PC"));
  ASSERT_TRUE(paired) << paired.error().message();
  auto a = connect();
  ASSERT_TRUE(a.session) << a.code;
  ASSERT_TRUE(eventually([&] { return status()->connected.has_value(); }));
  // The session's event receiver is taken before the host is stopped, so the end notice is not
  // missed.
  auto events = a.session->take_events();
  ASSERT_TRUE(events);

  ::kill(*pid, SIGTERM);
  // Reads events until an Ended one and returns its reason; a receiver that runs dry gives a text
  // that cannot match.
  auto ended = [](core::EventReceiver* ev) -> asio::awaitable<std::string> {
    while (auto next = co_await ev->recv()) {
      if (const auto* end = std::get_if<core::event::Ended>(&*next)) co_return end->reason;
    }
    co_return "the events ended without an end";
  };
  EXPECT_EQ(await(ended(&*events), 30s), "host ended session");
  std::optional<int> exit;
  // Polls until the child is reaped; the stopped host must have exited normally with status 0.
  ASSERT_TRUE(eventually([&] { return (exit = reap_if_ended(*pid)).has_value(); }));
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
}

TEST_F(SessionHost, WithoutAFixedPasswordItEndsAtOnceAndServesNoSocket) {
  // With no protected password stored, run_host_helper fails before serving anything; it is
  // awaited directly, so no loop is spawned for TearDown to wait on.
  config.password_dpapi.clear();
  auto error = await(run_host_helper(config, host_options(true)));
  EXPECT_EQ(error.full(), "no fixed password is configured; re-run `zelk-agent install --password ...`");
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(context, nullptr);
}

}  // namespace
}  // namespace zelk::agent
