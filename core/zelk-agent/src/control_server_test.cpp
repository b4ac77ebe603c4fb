#include "zelk/agent/control_server.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "process.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/control_requests.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/control/client.hpp"
#include "zelk/core/identity.hpp"
#include "zelk/core/trust_store.hpp"

namespace zelk::agent {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::ScratchDir;

// The hosting run's face as the control socket sees it.
class RecordingEngine final : public HostedEngine {
 public:
  std::string device_id() const override { return "123456789"; }
  std::string public_key_hex() const override { return std::string(64, 'a'); }
  void set_session_password(const std::string& password) override {
    std::lock_guard lock(mu);
    passwords.push_back(password);
  }
  bool end_hosting_session() override { return hosting.exchange(false); }

  std::mutex mu;
  std::vector<std::string> passwords;
  std::atomic<bool> hosting{true};
};

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    config.rendezvous = "127.0.0.1:1";
    ASSERT_TRUE(protect_password(config, "first"));
    ASSERT_TRUE(save_config(config));
    context = std::make_shared<HostContext>("first");
    options.socket_path = socket;
    options.request_wait = 300ms;
    options.hangup_wait = 300ms;
    start_server(owner);
  }
  void TearDown() override {
    io.stop();
    for (auto& t : threads) t.join();
    // The request threads outlive the test; what they still hand back to
    // `io` must be over before `io` goes.
    settle_request_threads();
  }

  void start_server(std::string owner_text) {
    asio::co_spawn(io, run_control_pipe(std::move(owner_text), context, options), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(5ms);
  }

  control::Reply ask(const control::Request& r) { return testing::ask_agent(socket, r); }

  // A raw client: sends `bytes`, half-closes when asked, reads until the server closes.
  std::string raw(const std::string& bytes, bool shut = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "<connect failed>";
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (shut) ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
  }

  ScratchDir scratch;
  EnvOverride dir{"ZELKAPP_AGENT_DIR", (scratch / "agent").string()};
  EnvOverride key{"ZELKAPP_MACHINE_KEY", (scratch / "machine.key").string()};
  std::filesystem::path socket = scratch / "run" / "Brevane-agent";
  std::string owner = "";
  AgentConfig config;
  std::shared_ptr<HostContext> context;
  ControlServerOptions options;
  asio::io_context io;
  std::vector<std::thread> threads;
};

TEST_F(ControlSocket, StatusWithoutAndWithAHostingRun) {
  auto idle = std::get<control::Status>(ask(control::StatusRequest{}));
  EXPECT_EQ(idle.version, "0.1.0");
  EXPECT_FALSE(idle.online);
  EXPECT_EQ(idle.device_id, "");
  EXPECT_EQ(idle.public_key, "");
  EXPECT_EQ(idle.connected, std::nullopt);
  EXPECT_EQ(idle.pairing, std::nullopt);
  EXPECT_TRUE(idle.paired.empty());

  core::TrustStore store(scratch / "agent");
  core::PublicKey key{};
  key[0] = 0xab;
  ASSERT_TRUE(store.add_paired_device(key, "Dana's laptop"));
  auto engine = std::make_shared<RecordingEngine>();
  context->set_engine(engine);
  context->push_event(EventKind::Paired, "Dana's laptop");
  context->push_event(EventKind::Alert, "wrong password");
  context->set_connected_peer("ab00");
  auto s = std::get<control::Status>(ask(control::StatusRequest{}));
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.device_id, "123456789");
  EXPECT_EQ(s.public_key, std::string(64, 'a'));
  EXPECT_EQ(s.connected, "Dana's laptop");
  ASSERT_EQ(s.paired.size(), 1u);
  EXPECT_EQ(s.paired[0].key, core::key_hex(key));
  EXPECT_EQ(s.paired[0].last_seen, std::nullopt);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1], (control::Event{2, control::EventKind::Alert, "wrong password"}));
  context->set_connected_peer("ffee");
  EXPECT_EQ(std::get<control::Status>(ask(control::StatusRequest{})).connected, "ffee");
}

TEST_F(ControlSocket, PairingAndUnpairWorkOnTheTrustFile) {
  auto code = std::get<control::Code>(ask(control::StartPairingRequest{}));
  EXPECT_EQ(code.code.size(), 8u);
  core::TrustStore store(scratch / "agent");
  ASSERT_TRUE(store.current_pairing());
  EXPECT_EQ(store.current_pairing()->code, code.code);
  EXPECT_EQ(std::get<control::Status>(ask(control::StatusRequest{})).pairing, code);
  EXPECT_EQ(std::get<control::Done>(ask(control::CancelPairingRequest{})).changed, true);
  EXPECT_FALSE(store.current_pairing());
  EXPECT_EQ(std::get<control::Done>(ask(control::CancelPairingRequest{})).changed, true);

  core::PublicKey key{};
  key[31] = 0x0f;
  ASSERT_TRUE(store.add_paired_device(key, "Tablet"));
  std::string upper = core::key_hex(key);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::get<control::ErrorReply>(ask(control::UnpairRequest{upper.substr(1)})).message, "not a device key");
  EXPECT_EQ(std::get<control::ErrorReply>(ask(control::UnpairRequest{upper + "0"})).message, "not a device key");
  EXPECT_EQ(std::get<control::Done>(ask(control::UnpairRequest{"  " + upper + " "})).changed, true);
  EXPECT_EQ(std::get<control::Done>(ask(control::UnpairRequest{upper})).changed, false);
  EXPECT_TRUE(store.list_paired_devices().empty());
}

TEST_F(ControlSocket, SetPasswordReachesTheFileTheEngineAndTheContext) {
  EXPECT_EQ(std::get<control::ErrorReply>(ask(control::SetPasswordRequest{" "})).message,
            "the access password must not be empty");
  // Without a hosting run: the file and the context.
  EXPECT_EQ(std::get<control::Done>(ask(control::SetPasswordRequest{" second"})).changed, true);
  EXPECT_EQ(context->password(), " second");
  EXPECT_EQ(*unprotect_password(*load_config()), " second");
  auto engine = std::make_shared<RecordingEngine>();
  context->set_engine(engine);
  EXPECT_EQ(std::get<control::Done>(ask(control::SetPasswordRequest{"third"})).changed, true);
  EXPECT_EQ(engine->passwords, std::vector<std::string>{"third"});
  EXPECT_EQ(*unprotect_password(*load_config()), "third");

  // A configuration that cannot be read changes nothing.
  std::filesystem::remove(scratch / "agent" / "agent.toml");
  auto refused = std::get<control::ErrorReply>(ask(control::SetPasswordRequest{"fourth"}));
  EXPECT_TRUE(refused.message.starts_with("cannot read ")) << refused.message;
  EXPECT_EQ(context->password(), "third");
  EXPECT_EQ(engine->passwords.size(), 1u);
}

TEST_F(ControlSocket, DisconnectEndsTheHostedSession) {
  EXPECT_EQ(std::get<control::Done>(ask(control::DisconnectRequest{})).changed, false);
  auto engine = std::make_shared<RecordingEngine>();
  context->set_engine(engine);
  EXPECT_EQ(std::get<control::Done>(ask(control::DisconnectRequest{})).changed, true);
  EXPECT_EQ(std::get<control::Done>(ask(control::DisconnectRequest{})).changed, false);
}

TEST_F(ControlSocket, BadLinesGetAnErrorReplyOnlyTheFirstLineCountsAndSilenceGetsNone) {
  auto bad = [](const std::string& reply) { return reply.starts_with("{\"reply\":\"error\",\"message\":\"bad request: "); };
  EXPECT_TRUE(bad(raw("\n"))) << raw("\n");
  EXPECT_TRUE(bad(raw("not json\n")));
  EXPECT_TRUE(bad(raw("{\"cmd\":\"reboot\"}\n")));
  EXPECT_TRUE(bad(raw("{\"cmd\":\"unpair\"}\n")));
  EXPECT_TRUE(bad(raw("{\"cmd\":\"status\"}{\"cmd\":\"status\"}\n")));
  EXPECT_TRUE(bad(raw("")));
  EXPECT_TRUE(raw("{\"cmd\":\"status\",\"x\":1}\r\n").starts_with("{\"reply\":\"status\""));
  EXPECT_TRUE(raw("{\"cmd\":\"status\"}   ").starts_with("{\"reply\":\"status\""));
  auto two = raw("{\"cmd\":\"disconnect\"}\n{\"cmd\":\"status\"}\n");
  EXPECT_EQ(two, "{\"reply\":\"done\",\"changed\":false}\n");
  // Not UTF-8: dropped without a reply.
  EXPECT_EQ(raw("{\"cmd\":\"\xff\"}\n"), "");
  // Longer than 64 KiB: only the first 65,536 bytes are read, and the answer says why.
  std::string huge = "{\"cmd\":\"status\",\"pad\":\"" + std::string(70000, 'x') + "\"}\n";
  EXPECT_EQ(raw(huge, false), "{\"reply\":\"error\",\"message\":\"request too long\"}\n");
  // Cut inside a character, it is still too long rather than no UTF-8.
  std::string cut = "{\"cmd\":\"unpair\",\"key\":\"" + std::string(65536 - 24, 'x') + "\xc3\xa9\"}\n";
  EXPECT_EQ(raw(cut, false), "{\"reply\":\"error\",\"message\":\"request too long\"}\n");
  // A client that sends nothing is closed after the request wait, without a reply.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(raw("", false), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(ControlSocket, SlowClientsDelayNobodyElse) {
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(silent, "{\"cmd\"", 6, MSG_NOSIGNAL), 6);
  // Served while the other one dawdles.
  EXPECT_TRUE(std::holds_alternative<control::Status>(ask(control::StatusRequest{})));
  ::close(silent);
}

TEST_F(ControlSocket, ASecondServerOnTheSameSocketStopsAndTheFirstKeepsServing) {
  auto second = std::make_shared<HostContext>("x");
  std::atomic<bool> ended{false};
  asio::co_spawn(io, run_control_pipe("", second, options), [&](std::exception_ptr) { ended = true; });
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<control::Status>(ask(control::StatusRequest{})));
}

// A client connected to `path` (none when that fails).
int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `fd` has something to read within `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The socket appears under its name only whole (listening, open to its
// clients), by a rename that also replaces a stale one: the name is never
// missing, and never a socket that refuses.
TEST_F(ControlSocket, TheSocketIsRenamedIntoPlaceOverAStaleOne) {
  auto fresh = scratch / "run" / "fresh";
  {
    asio::local::stream_protocol::acceptor stale(io, asio::local::stream_protocol::endpoint(fresh.string()));
  }
  ASSERT_TRUE(std::filesystem::is_socket(fresh));
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (scratch / "run").c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
  auto second = options;
  second.socket_path = fresh;
  asio::co_spawn(io, run_control_pipe("", context, second), asio::detached);
  ASSERT_TRUE(testing::eventually([&] {
    try {
      return std::holds_alternative<control::Status>(testing::ask_agent(fresh, control::StatusRequest{}));
    } catch (const std::exception&) {
      return false;
    }
  }));
  std::vector<std::string> seen;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = ::read(watch, buf, sizeof buf)) > 0) {
    for (char* at = buf; at < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      if (name == "fresh") {
        seen.push_back((ev->mask & IN_MOVED_TO) ? "moved in" : (ev->mask & IN_CREATE) ? "created" : "deleted");
      }
      at += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(seen, std::vector<std::string>{"moved in"});
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // No temporary name is left beside it.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(scratch / "run")) entries += e.path() != socket;
  EXPECT_EQ(entries, 1u);
}

namespace crowded_socket {

// Sends `text` whole on the client `fd`.
bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Whether the server has already ended the client `fd` (end of stream, no reply).
bool ended_by_server(int fd) {
  char c;
  return readable_within(fd, 0ms) && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// The reply line the server sends on `fd`, or "" when it ends the connection
// without one.
std::string reply_on(int fd) {
  std::string got;
  char c;
  while (readable_within(fd, 30s) && ::recv(fd, &c, 1, 0) == 1) {
    got += c;
    if (c == '\n') break;
  }
  return got;
}

}  // namespace crowded_socket

// Idle and slowloris clients beyond the bound give way, the oldest first:
// whoever comes next is served, and nothing waits on the request wait.
TEST_F(ControlSocket, IdleAndSlowClientsGiveWayToNewOnesOldestFirst) {
  auto bounded = options;
  bounded.socket_path = scratch / "run" / "bounded";
  bounded.max_clients = 4;
  // Longer than the test: no client leaves on its own.
  bounded.request_wait = 60s;
  bounded.hangup_wait = 60s;
  asio::co_spawn(io, run_control_pipe("", context, bounded), asio::detached);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(bounded.socket_path); }));
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(connect_to(bounded.socket_path));
    ASSERT_GE(idle.back(), 0);
    // Every other one sends half a request line and then nothing.
    if (i % 2 == 1) {
      ASSERT_TRUE(crowded_socket::send_text(idle.back(), "{\"cmd\":\"sta"));
    }
  }
  EXPECT_TRUE(std::holds_alternative<control::Status>(testing::ask_agent(bounded.socket_path, control::StatusRequest{})));
  auto engine = std::make_shared<RecordingEngine>();
  context->set_engine(engine);
  EXPECT_EQ(std::get<control::Done>(testing::ask_agent(bounded.socket_path, control::DisconnectRequest{})).changed, true);
  // Accepted in the order they connected: the status request took the place
  // of the ninth, after the twelve had pushed out the eight before it.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(crowded_socket::ended_by_server(idle[i])) << "client " << i;
  for (int i = 10; i < 12; ++i) EXPECT_FALSE(readable_within(idle[i], 0ms)) << "client " << i;
  for (int fd : idle) ::close(fd);
}

// Requests waiting for trust.json.lock hold neither the places nor the
// threads the others need: with the lock held for longer than the test,
// status, a password change and disconnect are answered; the waiting
// requests are answered once the lock is free, unless they gave way.
TEST_F(ControlSocket, RequestsWaitingForTheTrustLockKeepNobodyElseOut) {
  auto bounded = options;
  bounded.socket_path = scratch / "run" / "locked";
  bounded.max_clients = 4;
  bounded.request_wait = 60s;
  bounded.hangup_wait = 60s;
  bounded.trust_lock_wait = 60s;
  asio::co_spawn(io, run_control_pipe("", context, bounded), asio::detached);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(bounded.socket_path); }));
  std::filesystem::create_directories(scratch / "agent");
  int lock = ::open((scratch / "agent" / "trust.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  std::vector<int> pairing;
  for (int i = 0; i < 6; ++i) {
    pairing.push_back(connect_to(bounded.socket_path));
    ASSERT_GE(pairing.back(), 0);
    ASSERT_TRUE(crowded_socket::send_text(pairing.back(), "{\"cmd\":\"start_pairing\"}\n"));
  }
  EXPECT_TRUE(std::holds_alternative<control::Status>(testing::ask_agent(bounded.socket_path, control::StatusRequest{})));
  EXPECT_EQ(std::get<control::Done>(testing::ask_agent(bounded.socket_path, control::SetPasswordRequest{"second"})).changed,
            true);
  EXPECT_EQ(context->password(), "second");
  EXPECT_EQ(std::get<control::Done>(testing::ask_agent(bounded.socket_path, control::DisconnectRequest{})).changed,
            false);

  ::close(lock);
  int codes = 0;
  for (int fd : pairing) {
    auto reply = crowded_socket::reply_on(fd);
    EXPECT_TRUE(reply.empty() || reply.starts_with("{\"reply\":\"code\"")) << reply;
    codes += !reply.empty();
    ::close(fd);
  }
  // Six waiting, four places, three newcomers: at least one kept its place.
  EXPECT_GE(codes, 1);
  // Changes of trust.json take turns: once this one is answered, none of the
  // earlier ones is still at work.
  EXPECT_EQ(std::get<control::Done>(testing::ask_agent(bounded.socket_path, control::CancelPairingRequest{})).changed,
            true);
}

// A caller that leaves the server without descriptors makes its accept fail
// (EMFILE); the server waits and retries, and serves again once there are
// descriptors.
TEST_F(ControlSocket, RunningOutOfDescriptorsDoesNotEndTheServer) {
  // The descriptors the test holds to starve the server. The server hands
  // them back as soon as it reports the failed accept, before it waits to
  // retry: the sanitizers' own checks of that wait need a descriptor.
  std::mutex held_lock;
  std::vector<int> held;
  auto give_back = [&] {
    std::lock_guard lock(held_lock);
    for (int h : held) ::close(h);
    held.clear();
  };
  std::atomic<bool> out_of_descriptors{false};
  auto limited = options;
  limited.socket_path = scratch / "run" / "limited";
  limited.request_wait = 60s;
  limited.accept_retry = 20ms;
  limited.on_accept_error = [&](const std::error_code& ec) {
    if (ec.value() != EMFILE) return;
    give_back();
    out_of_descriptors = true;
  };
  asio::co_spawn(io, run_control_pipe("", context, limited), asio::detached);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(limited.socket_path); }));

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int client = -1;
  {
    std::lock_guard lock(held_lock);
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) held.push_back(fd);
    ASSERT_FALSE(held.empty());
    // One descriptor back, taken by a client: the server has none to accept it with.
    ::close(held.back());
    held.pop_back();
    client = connect_to(limited.socket_path);
  }
  EXPECT_GE(client, 0);
  bool hit = testing::eventually([&] { return out_of_descriptors.load(); }, 10s);
  give_back();
  if (client >= 0) ::close(client);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(hit);
  EXPECT_TRUE(std::holds_alternative<control::Status>(testing::ask_agent(limited.socket_path, control::StatusRequest{})));
}

// Runs a one-request client as another user with setpriv.
std::string ask_as(uid_t uid, const std::filesystem::path& socket) {
  auto r = run_program({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                        "--clear-groups", "/usr/bin/python3", "-c",
                        "import socket,sys\n"
                        "d=b''\n"
                        "try:\n"
                        "  s=socket.socket(socket.AF_UNIX)\n"
                        "  s.connect(sys.argv[1])\n"
                        "  s.sendall(b'{\"cmd\":\"status\"}\\n')\n"
                        "  while True:\n"
                        "    c=s.recv(4096)\n"
                        "    if not c: break\n"
                        "    d+=c\n"
                        "except OSError:\n"
                        "  pass\n"
                        "sys.stdout.write('reply:'+d.decode())\n",
                        socket.string()});
  return r.output;
}

TEST_F(ControlSocket, OnlyRootAndTheOwnerAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::filesystem::permissions(scratch.path(), std::filesystem::perms::all);
  std::filesystem::permissions(scratch / "run", std::filesystem::perms::all);
  // No owner recorded: another user is closed without a reply.
  EXPECT_EQ(ask_as(4321, socket), "reply:");
  // With an owner: that user is served, others still are not.
  io.stop();
  for (auto& t : threads) t.join();
  threads.clear();
  io.restart();
  options.socket_path = scratch / "run" / "owned";
  socket = options.socket_path;
  start_server("4321");
  EXPECT_TRUE(ask_as(4321, socket).starts_with("reply:{\"reply\":\"status\"")) << ask_as(4321, socket);
  EXPECT_EQ(ask_as(4322, socket), "reply:");
}

}  // namespace
}  // namespace zelk::agent
