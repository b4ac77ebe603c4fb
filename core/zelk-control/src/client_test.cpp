/*
 * Tests the control client end to end against StubAgent, a real listener on a Unix-domain socket
 * in a fresh temporary folder, served on its own thread. Each test builds the agent with an Answer
 * that decides what goes back on every connection, calls agent_request with options aimed at the
 * agent's path, and then checks the rewritten reply, or the error's message and cause, together
 * with the request lines the agent recorded. The cases cover request rewriting, reply line framing
 * and size limits, deadlines, retries when nobody listens or the queue is full, concurrent
 * callers, the socket folder's owner and mode checks, and peer credentials.
 */
#include "zelk/control/client.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelk/control/peer.hpp"

namespace zelk::control {
namespace {

using namespace std::chrono_literals;

// A stand-in agent on a real Unix-domain socket in a private directory: for
// each connection it reads the request line, notes it, and lets `answer`
// decide what comes back before the connection is closed.
class StubAgent {
 public:
  // Gets the connection and a wait that returns once the stub is stopping.
  using Answer = std::function<void(int fd, const std::function<void()>& wait_for_stop)>;

  // The socket is bound and listening before the constructor returns, so a client started right
  // after it finds it. With accept false no thread runs, and connections only wait in the backlog.
  // Setup failures are recorded as test expectation failures rather than thrown.
  explicit StubAgent(Answer answer, int backlog = 16, bool accept = true) : answer_(std::move(answer)) {
    // mkdtemp fills in the XXXXXX in place and returns the array itself, so dir_ must copy it
    // before the local array goes away.
    char dir[] = "/tmp/zelk-control-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/Brevane-agent";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The last byte of the zeroed sun_path is never written, so the path stays NUL-terminated.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, backlog), 0);
    // The pipe is the stop signal: closing its write end makes the read end readable (end of file)
    // for every poll that watches it.
    EXPECT_EQ(::pipe(stop_), 0);
    if (accept) thread_ = std::thread([this] { serve(); });
  }

  // Closing the write end first wakes serve and any Answer that is waiting for stop, so join
  // returns. The listener is closed only once the thread no longer uses it.
  ~StubAgent() {
    ::close(stop_[1]);
    if (thread_.joinable()) thread_.join();
    ::close(stop_[0]);
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  ClientOptions options(std::chrono::milliseconds deadline = 5s) const {
    return ClientOptions{path_, deadline, 1ms};
  }
  const std::string& path() const { return path_; }

  // This returns a copy taken under the mutex, because serve appends from its own thread.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Returns false once the stub is stopping.
  bool wait_readable(int fd) {
    // The poll has no timeout. If the connection and the stop pipe are both readable, stop wins.
    std::array<pollfd, 2> p{pollfd{fd, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
    ::poll(p.data(), p.size(), -1);
    return p[1].revents == 0;
  }

  // Connections are served one at a time: accept, read the request line, record it, hand the
  // socket to answer_, then close it. That close is what gives the client its end of data.
  void serve() {
    while (wait_readable(listener_)) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept just goes back to waiting.
      if (fd < 0) continue;
      // The line is read one byte at a time up to and including its newline. This is why the tests
      // expect a trailing "\n". A line cut short by the client closing, or by stop, is still
      // recorded.
      std::string line;
      char c = 0;
      while (line.find('\n') == std::string::npos && wait_readable(fd) && ::read(fd, &c, 1) == 1) line += c;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      // Polling the stop pipe against itself returns only once the stub is stopping.
      answer_(fd, [this] { wait_readable(stop_[0]); });
      ::close(fd);
    }
  }

  Answer answer_;
  std::string dir_, path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  // This guards requests_ only.
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The lambda holds its own copy of bytes. MSG_NOSIGNAL turns a send to a client that already left
// into an error return instead of SIGPIPE.
StubAgent::Answer writes(std::string bytes) {
  return [bytes](int fd, const auto&) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
}

const char* const kStatus =
    R"({"reply":"status","version":"0.1.0","device_id":"123456789","public_key":"ab","online":true,)"
    R"("paired":[{"key":"ab","name":"Laptop","paired_at":1700000000,"os":"linux"}],"events":[],"uptime":5})";

// The request's unknown member "note" is dropped and the rest is written as cmd then key. The
// reply's unknown members "os" and "uptime" are dropped, and the absent "connected", "pairing" and
// "last_seen" come back as null.
TEST(AgentRequest, CarriesTheRequestInItsWrittenFormAndRewritesTheReply) {
  StubAgent agent(writes(std::string(kStatus) + "\n"));
  auto reply = agent_request(R"({"key":"ab","cmd":"unpair","note":1})", agent.options());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply,
            R"({"reply":"status","version":"0.1.0","device_id":"123456789","public_key":"ab","online":true,)"
            R"("connected":null,"pairing":null,)"
            R"("paired":[{"key":"ab","name":"Laptop","paired_at":1700000000,"last_seen":null}],"events":[]})");
  EXPECT_EQ(agent.requests(), std::vector<std::string>{"{\"cmd\":\"unpair\",\"key\":\"ab\"}\n"});
}

// The agent's error reply is a successful exchange. The failure lives in the JSON text, not in a
// ControlError.
TEST(AgentRequest, AnErrorReplyIsAnAnswerLikeAnyOther) {
  StubAgent agent(writes("{\"reply\":\"error\",\"message\":\"not a device key\"}\n"));
  auto reply = agent_request(R"({"cmd":"unpair","key":"zz"})", agent.options());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, R"({"reply":"error","message":"not a device key"})");
}

// An unpair without a key fails in read_request before any connect. Column 16 is the full length
// of the 16-character request, because the missing field is reported after the whole object has
// been read.
TEST(AgentRequest, AnUnreadableRequestFailsWithTheReadersTextAndNeverConnects) {
  StubAgent agent(writes("{\"reply\":\"done\",\"changed\":true}\n"));
  auto reply = agent_request(R"({"cmd":"unpair"})", agent.options());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ControlError::Kind::BadRequest);
  EXPECT_EQ(reply.error().message(), "missing field `key` at line 1 column 16");
  EXPECT_FALSE(reply.error().cause());
  EXPECT_TRUE(agent.requests().empty());
}

// What the agent sends, and how the client takes it.
struct Line {
  // This names the generated test, and PrintTo prints only this, so the 70 KB cases are not dumped
  // into the output.
  const char* name;
  std::string bytes;
  std::optional<std::string> reply;  // the rewritten reply, or
  std::string error;                 // the error's message
  std::optional<std::string> cause;
  friend void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }
};

class ReplyLines : public ::testing::TestWithParam<Line> {};

// Every case sends the same disconnect request; only the agent's bytes differ.
TEST_P(ReplyLines, AreTakenAsTheAgentMeantThem) {
  const Line& l = GetParam();
  StubAgent agent(writes(l.bytes));
  auto reply = agent_request(R"({"cmd":"disconnect"})", agent.options());
  if (l.reply) {
    ASSERT_TRUE(reply) << reply.error().message() << " / " << reply.error().cause().value_or("");
    EXPECT_EQ(*reply, *l.reply);
    return;
  }
  ASSERT_FALSE(reply) << *reply;
  EXPECT_EQ(reply.error().message(), l.error);
  EXPECT_EQ(reply.error().cause(), l.cause);
}

// kDone is 31 characters. In MoreOnTheLine the '{' after the space sits at offset 32, and the
// trailing characters are reported one past it, at column 33.
const std::string kDone = R"({"reply":"done","changed":true})";

// OverLong shows the reply cut at 65536 bytes, so its string never closes. In CutInsideACharacter
// the 28-byte prefix plus 65507 x's put a two-byte UTF-8 sequence at offsets 65535 and 65536. The
// cut keeps only its first byte, and this fails as a read error without a cause, as does the 0xff
// byte in NotUtf8. Malformed JSON instead fails as a bad reply whose cause is the reader's text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyLines,
    ::testing::Values(
        Line{"LineFeed", kDone + "\n", kDone, {}, {}},
        Line{"CarriageReturnAndSpaces", kDone + "  \r\n", kDone, {}, {}},
        Line{"NoLineFeedThenClose", kDone, kDone, {}, {}},
        Line{"SecondLineIgnored", kDone + "\n{\"reply\":\n", kDone, {}, {}},
        Line{"ClosedWithoutWriting", "", {}, "the Brevane service sent a bad reply",
             "EOF while parsing a value at line 1 column 0"},
        Line{"MoreOnTheLine", kDone + " {}\n", {}, "the Brevane service sent a bad reply",
             "trailing characters at line 1 column 33"},
        Line{"NotAReply", "{\"cmd\":\"status\"}\n", {}, "the Brevane service sent a bad reply",
             "missing field `reply` at line 1 column 16"},
        Line{"OverLong", "{\"reply\":\"error\",\"message\":\"" + std::string(70'000, 'x') + "\"}\n", {},
             "the Brevane service sent a bad reply", "EOF while parsing a string at line 1 column 65536"},
        Line{"CutInsideACharacter",
             "{\"reply\":\"error\",\"message\":\"" + std::string(65'535 - 28, 'x') + "\xc3\xa9\"}\n", {},
             "stream did not contain valid UTF-8", {}},
        Line{"NotUtf8", "{\"reply\":\"error\",\"message\":\"\xff\"}\n", {}, "stream did not contain valid UTF-8",
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The Answer holds the connection open without writing until the stub stops. The client's 200 ms
// deadline therefore runs out in read_line and gives no_answer. The 5 s bound only shows that the
// call does not hang.
TEST(AgentRequest, AnAgentThatNeverAnswersCostsTheDeadlineAndNoMore) {
  StubAgent agent([](int, const auto& wait_for_stop) { wait_for_stop(); });
  auto started = std::chrono::steady_clock::now();
  auto reply = agent_request(R"({"cmd":"status"})", agent.options(200ms));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "the Brevane service did not answer");
  EXPECT_FALSE(reply.error().cause());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the call returned; nothing waits on
}

// Nothing listens in the empty folder, so connect fails with ENOENT. After a few 1 ms retries that
// error's text becomes the cause.
TEST(AgentRequest, NoAgentIsNotRunningAfterAFewTries) {
  char dir[] = "/tmp/zelk-control-XXXXXX";
  std::string path = std::string(::mkdtemp(dir)) + "/Brevane-agent";
  auto reply = agent_request(R"({"cmd":"status"})", ClientOptions{path, 5s, 1ms});
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "the Brevane service is not running");
  EXPECT_EQ(reply.error().cause(), "No such file or directory (os error 2)");
}

// With backlog 0 and no accept thread, the filler's connection occupies the queue. Every
// non-blocking connect from the client then gets EAGAIN, and once the busy retries are spent it
// reports not running.
TEST(AgentRequest, AnAgentWhoseQueueStaysFullIsNotRunning) {
  // A listener that never accepts, with its one queue slot taken.
  StubAgent agent({}, 0, false);
  // The filler is non-blocking so its own connect cannot hang the test.
  int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  agent.path().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  auto reply = agent_request(R"({"cmd":"status"})", agent.options());
  ::close(filler);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "the Brevane service is not running");
  EXPECT_EQ(reply.error().cause(), "Resource temporarily unavailable (os error 11)");
}

// Four threads connect at once while the agent serves one connection at a time. The others wait in
// the backlog of 16, and each request is still recorded separately.
TEST(AgentRequest, CallsAtOnceEachHaveTheirOwnConnection) {
  StubAgent agent(writes(kDone + "\n"));
  std::vector<std::thread> callers;
  // This is atomic because every caller thread increments it.
  std::atomic<int> answered = 0;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (agent_request(R"({"cmd":"cancel_pairing"})", agent.options())) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(agent.requests().size(), 4u);
}

// A single agent is reused: before each case its folder's mode and owner are changed, and then a
// request carrying a password is sent. Through the symlink, the folder that is opened and checked
// is the real one, while the message shows the path as given.
TEST(AgentRequest, ASocketFolderOthersCanWriteOrThatIsNotOursGetsNoRequest) {
  // Giving the folder to another uid needs chown, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  StubAgent agent(writes(kDone + "\n"));
  const std::filesystem::path dir = std::filesystem::path(agent.path()).parent_path();
  const std::string link = dir.string() + "-link";
  std::filesystem::create_symlink(dir, link);
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string path;
    std::string cause;  // empty: served
  };
  // Mode 01777 is refused despite the sticky bit, because others can still write. Uid 65534 is
  // neither root nor the caller (root here), so the folder is refused as another user's.
  const std::vector<Case> cases = {
      {0700, 0, agent.path(), ""},
      {0755, 0, agent.path(), ""},
      {0777, 0, agent.path(), "the socket folder " + dir.string() + " is writable by other users"},
      {01777, 0, agent.path(), "the socket folder " + dir.string() + " is writable by other users"},
      {0770, 0, agent.path(), "the socket folder " + dir.string() + " is writable by other users"},
      {0755, 65534, agent.path(), "the socket folder " + dir.string() + " belongs to another user (uid 65534)"},
      {0777, 0, link + "/Brevane-agent", "the socket folder " + link + " is writable by other users"},
      {0755, 0, link + "/Brevane-agent", ""},
  };
  // This counts the served cases, so a refused case must leave the recorded request count
  // unchanged.
  std::size_t served = 0;
  for (const auto& c : cases) {
    // to_string prints the mode in decimal, so 0755 shows as 493.
    SCOPED_TRACE(c.path + " " + std::to_string(c.mode) + " " + std::to_string(c.owner));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    auto reply = agent_request(R"({"cmd":"set_password","password":"new"})", ClientOptions{c.path, 5s, 1ms});
    if (c.cause.empty()) {
      EXPECT_TRUE(reply) << reply.error().cause().value_or("");
      ++served;
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), "the Brevane service is not running");
      EXPECT_EQ(reply.error().cause(), c.cause);
    }
    // Nothing reached the socket of a folder that was refused.
    EXPECT_EQ(agent.requests().size(), served);
  }
  ::chown(dir.c_str(), 0, 0);
  ::chmod(dir.c_str(), 0700);
  std::filesystem::remove(link);
}

// A socketpair within one process makes this process its own peer. The allow checks then show that
// root is admitted with no owner set, a peer whose uid equals the owner is admitted, and any other
// uid is refused.
TEST(PeerCredentials, NameTheProcessOnTheOtherEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto peer = peer_credentials(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_EQ(peer->pid, ::getpid());

  EXPECT_TRUE(peer_allowed({1, 0, 0}, std::nullopt));
  EXPECT_TRUE(peer_allowed({1, 1000, 0}, 1000u));
  EXPECT_FALSE(peer_allowed({1, 1001, 0}, 1000u));
  EXPECT_FALSE(peer_allowed({1, 1000, 0}, std::nullopt));
  EXPECT_FALSE(peer_credentials(-1));
}

}  // namespace
}  // namespace zelk::control
