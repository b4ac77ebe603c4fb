// The rendezvous conversation as clients see it, against the real server
// process over QUIC on loopback.

#include "client_session.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "close_codes.hpp"
#include "rendezvous_process.hpp"
#include "rendezvous_test_client.hpp"
#include "server_config.hpp"
#include "store.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::rendezvous {
namespace {

using namespace std::chrono_literals;
using namespace zelk::net;
using asio::ip::udp;
using testing::RendezvousOptions;
using testing::RendezvousProcess;
using testing::run;
using testing::TestClient;
using testing::TestIdentity;
using zelk::rendezvous::Limits;

// Accepts exactly nine ASCII digits whose first digit is not zero: "123456789" passes, "012345678"
// fails on the first character and "12345678" on the size. The size test comes first, so an empty
// string returns false without reading id[0].
bool is_pc_id(const std::string& id) {
  return id.size() == 9 && id[0] >= '1' && id[0] <= '9' &&
         id.find_first_not_of("0123456789") == std::string::npos;
}

// Returns the message's body as T, or throws when no message arrived or its body holds another
// alternative. The thrown text carries the variant index, so a failure names the kind that came
// instead.
template <class T>
const T& body_as(const std::optional<RendezvousMsg>& msg) {
  if (!msg) throw std::runtime_error("no message");
  const T* body = std::get_if<T>(&msg->body);
  if (!body) throw std::runtime_error("unexpected message kind " + std::to_string(msg->body.index()));
  return *body;
}

// ---------------------------------------------------------------------------
// Registration

TEST(Registration, SignedRegistrationGetsAStablePcIdPerKey) {
  // Each test starts its own server process, so directory, rate limits and the device store begin
  // empty.
  RendezvousProcess server;
  asio::io_context io;
  const auto alice = TestIdentity::generate();
  const auto bob = TestIdentity::generate();
  // Three connections, one after another, registering alice, bob, then alice again. ids[2] must
  // equal ids[0], so a key keeps its PC ID across connections, and bob's must differ.
  auto ids = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Each iteration opens a fresh connection, so the third registration of alice finds nothing
    // from the first connection's state and must get its ID from the store.
    for (const auto* id : {&alice, &bob, &alice}) {
      auto client = co_await TestClient::connect(server.rendezvous_address());
      auto ack = co_await client->register_device(*id);
      // A refusal aborts the coroutine with the server's reason rather than passing an empty ID on
      // to the checks below.
      if (!ack.ok) throw std::runtime_error("refused: " + ack.error);
      out.push_back(ack.device_id);
    }
    co_return out;
  }());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(is_pc_id(ids[0])) << ids[0];
  EXPECT_TRUE(is_pc_id(ids[1])) << ids[1];
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0], ids[2]);
}

// One way to break a registration: a name for test output, the coroutine that sends the broken
// request and returns the server's answer, and a substring its error text must contain.
struct RefusalCase {
  std::string name;
  // Sends whatever breaks the registration and returns the server's answer.
  std::function<asio::awaitable<RendezvousMsg>(TestClient&, const TestIdentity&)> attempt;
  std::string error_mentions;

  // gtest prints a parameter through PrintTo, so a failing case is reported by its name rather
  // than as raw bytes.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RegistrationRefusals : public ::testing::TestWithParam<RefusalCase> {};

// A refused registration is answered, once, with ok=false and a reason; the
// connection stays usable and a correct registration then succeeds.
TEST_P(RegistrationRefusals, AnswerOkFalseWithAReasonAndKeepTheConnection) {
  RendezvousProcess server;
  asio::io_context io;
  const auto id = TestIdentity::generate();
  // On the same client, first the broken attempt and then a full registration. retry.ok shows the
  // connection survived the refusal and that requests and answers are still paired.
  auto [refusal, retry] = run(io, [&]() -> asio::awaitable<std::pair<RendezvousMsg, RegisterAck>> {
    auto client = co_await TestClient::connect(server.rendezvous_address());
    auto answer = co_await GetParam().attempt(*client, id);
    auto ack = co_await client->register_device(id);
    co_return std::make_pair(answer, ack);
  }());
  // The refusal must be a RegisterAck; any other kind of answer fails here and reports its variant
  // index.
  const auto* ack = std::get_if<RegisterAck>(&refusal.body);
  ASSERT_NE(ack, nullptr) << "answer kind " << refusal.body.index();
  EXPECT_FALSE(ack->ok);
  // A refused registration carries no PC ID.
  EXPECT_TRUE(ack->device_id.empty());
  // Matches a substring of the reason, so the wording around it may change.
  EXPECT_NE(ack->error.find(GetParam().error_mentions), std::string::npos) << ack->error;
  EXPECT_TRUE(retry.ok) << retry.error;
}

// Messages are built into named variables before they are awaited on:
// g++ 12 mishandles temporaries inside co_await expressions.
asio::awaitable<RendezvousMsg> ask(TestClient& c, RendezvousMsg::Body body) {
  // Sends a request and returns the answer read for it. The pairing relies on every request
  // getting exactly one answer, in order.
  RendezvousMsg msg{std::move(body)};
  co_return co_await c.request(std::move(msg));
}

// Sends without reading an answer. It suits messages that get none, and requests whose answer is
// read later through next().
asio::awaitable<void> tell(TestClient& c, RendezvousMsg::Body body) {
  RendezvousMsg msg{std::move(body)};
  co_await c.send(std::move(msg));
}

// std::get throws if the server answered the RegisterHello with anything but a RegisterChallenge,
// such as the RegisterAck that refuses a bad key.
asio::awaitable<RegisterChallenge> hello(TestClient& c, Bytes key) {
  RegisterHello h{std::move(key)};
  auto reply = co_await ask(c, std::move(h));
  co_return std::get<RegisterChallenge>(reply.body);
}

// A Register for `id`, signed over the register transcript built from `nonce` and the identity's
// public key. kind and version are fixed values the server accepts.
Register signed_register(const TestIdentity& id, const Bytes& nonce) {
  Register reg;
  reg.pub_key = id.key();
  // The signature covers the nonce, so it verifies only against the challenge that issued that
  // nonce.
  reg.signature = id.sign(crypto::register_transcript(nonce, id.public_key));
  reg.kind = 2;
  reg.version = "0.1.0";
  return reg;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationRefusals,
    ::testing::Values(
        RefusalCase{"BadSignature",
                    [](TestClient& c, const TestIdentity& id) -> asio::awaitable<RendezvousMsg> {
                      auto challenge = co_await hello(c, id.key());
                      auto reg = signed_register(id, challenge.nonce);
                      // Flipping one bit of byte 10 keeps the signature's length, so only
                      // verification can refuse it. The signature must be longer than 10 bytes.
                      reg.signature[10] ^= 0x01;
                      co_return co_await ask(c, std::move(reg));
                    },
                    "signature"},
        RefusalCase{"SignatureOverAnotherNonce",
                    [](TestClient& c, const TestIdentity& id) -> asio::awaitable<RendezvousMsg> {
                      (void)co_await hello(c, id.key());
                      // A challenge was issued, but the signature covers 32 bytes of 0x42 instead
                      // of its nonce, so the refusal comes from signature verification.
                      auto reg = signed_register(id, Bytes(32, 0x42));
                      co_return co_await ask(c, std::move(reg));
                    },
                    "signature"},
        RefusalCase{"KeyDiffersFromHello",
                    [](TestClient& c, const TestIdentity& id) -> asio::awaitable<RendezvousMsg> {
                      // The hello announces `id`, but the Register is signed by `other` with the
                      // right nonce. The refusal names RegisterHello because the keys differ.
                      const auto other = TestIdentity::generate();
                      auto challenge = co_await hello(c, id.key());
                      auto reg = signed_register(other, challenge.nonce);
                      co_return co_await ask(c, std::move(reg));
                    },
                    "RegisterHello"},
        RefusalCase{"NoChallenge",
                    [](TestClient& c, const TestIdentity& id) -> asio::awaitable<RendezvousMsg> {
                      // No RegisterHello was sent on this connection, so there is no challenge to
                      // answer.
                      auto reg = signed_register(id, Bytes(32, 0));
                      co_return co_await ask(c, std::move(reg));
                    },
                    "RegisterHello first"},
        // A challenge answers one Register: replaying an accepted one fails.
        RefusalCase{"ReplayedRegister",
                    [](TestClient& c, const TestIdentity& id) -> asio::awaitable<RendezvousMsg> {
                      auto challenge = co_await hello(c, id.key());
                      // `reg` is const, so each ask sends a copy and the second request is byte
                      // for byte the first.
                      const auto reg = signed_register(id, challenge.nonce);
                      auto first = co_await ask(c, reg);
                      // The first Register must succeed, or the case would test an ordinary
                      // refusal and not a replay.
                      if (!std::get<RegisterAck>(first.body).ok) throw std::runtime_error("first register refused");
                      // The accepted Register used up its challenge, so the same message again is
                      // refused as if no hello had been sent.
                      co_return co_await ask(c, reg);
                    },
                    "RegisterHello first"},
        RefusalCase{"ShortKeyInHello",
                    [](TestClient& c, const TestIdentity&) -> asio::awaitable<RendezvousMsg> {
                      // A 31-byte key is refused at the hello itself. The answer is a RegisterAck
                      // with ok=false, not a challenge.
                      RegisterHello h{Bytes(31, 7)};
                      co_return co_await ask(c, std::move(h));
                    },
                    "invalid public key"}));

// Registers one key more than the per-connection limit, then repeats the first key. With a limit
// of 3: acks 0 to 2 succeed, ack 3 is refused with kRefusedDevicesPerConnection, and ack 4 (ids[0]
// again) succeeds with ids[0]'s ID, because a key this connection registered before does not count
// again.
TEST(Registration, OneConnectionRegistersAFewDevicesAtMost) {
  const Limits limits;
  RendezvousProcess server;
  asio::io_context io;
  std::vector<TestIdentity> ids;
  // `<=` yields devices_per_connection + 1 identities, one past the limit.
  for (std::size_t i = 0; i <= limits.devices_per_connection; ++i) ids.push_back(TestIdentity::generate());
  auto acks = run(io, [&]() -> asio::awaitable<std::vector<RegisterAck>> {
    auto client = co_await TestClient::connect(server.rendezvous_address());
    std::vector<RegisterAck> out;
    for (const auto& id : ids) out.push_back(co_await client->register_device(id));
    // A key this connection already registered, asked for once more after the refusal.
    out.push_back(co_await client->register_device(ids[0]));  // one it registered before
    co_return out;
  }());
  ASSERT_EQ(acks.size(), ids.size() + 1);
  for (std::size_t i = 0; i < limits.devices_per_connection; ++i) EXPECT_TRUE(acks[i].ok) << i << ": " << acks[i].error;
  EXPECT_FALSE(acks[limits.devices_per_connection].ok);
  EXPECT_EQ(acks[limits.devices_per_connection].error, kRefusedDevicesPerConnection);
  EXPECT_TRUE(acks.back().ok) << acks.back().error;
  EXPECT_EQ(acks.back().device_id, acks[0].device_id);
}

// Every new device is a row on disk for good: one network gets a burst of
// them and then a few a minute. Devices the server knows are not counted.
TEST(Registration, NewDevicesFromOneNetworkAreLimited) {
  const Limits limits;
  // The burst of new devices one network may register at once, as a count for the loops below.
  const auto burst = static_cast<std::size_t>(limits.new_devices_per_network.burst);
  RendezvousProcess server;
  asio::io_context io;
  std::vector<TestIdentity> ids;
  // Three identities past the burst, so that the slow refill can let at most one of them in.
  for (std::size_t i = 0; i < burst + 3; ++i) ids.push_back(TestIdentity::generate());
  struct Outcome {
    std::vector<RegisterAck> acks;
    RegisterAck known_again;
    RegisterAck other_network;
  };
  auto outcome = run(io, [&]() -> asio::awaitable<Outcome> {
    Outcome o;
    // Spreads the identities over connections of devices_per_connection each, so the
    // per-connection limit never triggers and only the per-network limit can refuse. With a limit
    // of 3 and a burst of 10, the 13 keys go over connections of 3, 3, 3, 3 and 1.
    for (std::size_t i = 0; i < ids.size(); i += limits.devices_per_connection) {
      auto client = co_await TestClient::connect(server.rendezvous_address());
      for (std::size_t j = i; j < std::min(ids.size(), i + limits.devices_per_connection); ++j) {
        o.acks.push_back(co_await client->register_device(ids[j]));
      }
    }
    // ids[0] is already stored, so it is not a new device and succeeds although the network's
    // allowance is spent.
    auto again = co_await TestClient::connect(server.rendezvous_address());
    o.known_again = co_await again->register_device(ids[0]);
    auto elsewhere = co_await TestClient::connect(server.rendezvous_address(), "127.0.0.2");
    o.other_network = co_await elsewhere->register_device(ids.back());
    co_return o;
  }(), 120s);
  ASSERT_EQ(outcome.acks.size(), ids.size());
  // Every device within the burst must get its ID; ASSERT stops at the first that did not.
  for (std::size_t i = 0; i < burst; ++i) ASSERT_TRUE(outcome.acks[i].ok) << i << ": " << outcome.acks[i].error;
  // The refill is slow: of the three beyond the burst, at most one can have got in.
  int refused = 0;
  for (std::size_t i = burst; i < ids.size(); ++i) {
    if (outcome.acks[i].ok) continue;
    ++refused;
    EXPECT_EQ(outcome.acks[i].error, kRefusedNewDevices);
  }
  // At least two of the three keys past the burst are refused.
  EXPECT_GE(refused, 2);
  EXPECT_TRUE(outcome.known_again.ok) << outcome.known_again.error;
  EXPECT_EQ(outcome.known_again.device_id, outcome.acks[0].device_id);
  EXPECT_TRUE(outcome.other_network.ok) << outcome.other_network.error;
}

// The device store works beside the clients' loop: while the disk is held up
// (here: another process holds the database's write lock), a new device
// waits for its ID and everyone else is served.
TEST(Registration, ANewDeviceWaitingForTheDiskHoldsUpNobodyElse) {
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  const auto newcomer_id = TestIdentity::generate();
  sqlite3* db = nullptr;
  // The test process opens the server's database file itself, so it can take the write lock from
  // outside the server.
  ASSERT_EQ(sqlite3_open((server.data_dir() / Store::kFileName).c_str(), &db), SQLITE_OK);
  // Closes the handle on every exit, including an ASSERT's early return or an exception.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
  // Lets BEGIN IMMEDIATE wait up to 5 seconds for the lock while the server is writing.
  sqlite3_busy_timeout(db, 5000);
  struct Seen {
    ConnectResponse response;
    RegisterAck ack;
    std::uint64_t response_at = 0, ack_at = 0;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    // One socket for both: the server's datagrams to them arrive in the order it sent them.
    auto ep = make_quic_endpoint(co_await asio::this_coro::executor,
                                 udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), testing::test_profile());
    auto host = co_await TestClient::connect(server.rendezvous_address());
    auto viewer = co_await TestClient::connect_via(server.rendezvous_address(), *ep);
    auto newcomer = co_await TestClient::connect_via(server.rendezvous_address(), *ep);
    // Host and viewer register before the lock is taken, so their rows are written without
    // waiting.
    const auto pc_id = (co_await host->register_device(host_id)).device_id;
    (void)co_await viewer->register_device(viewer_id);

    // BEGIN IMMEDIATE takes the write lock; the newcomer's new row cannot be written until
    // ROLLBACK.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("cannot lock the database: ") + sqlite3_errmsg(db));
    }
    auto challenge = co_await hello(*newcomer, newcomer_id.key());
    // tell, not ask: the newcomer's RegisterAck is read only after the lock is released, so the
    // coroutine goes on to the viewer's request meanwhile.
    co_await tell(*newcomer, signed_register(newcomer_id, challenge.nonce));
    Seen s;
    // This answer arrives while the lock is still held; were the viewer's request held up behind
    // the disk, the coroutine would stop here and never reach ROLLBACK.
    s.response = co_await viewer->connect_to(pc_id, viewer_id);
    s.response_at = viewer->last_arrival();
    // Releasing the lock lets the newcomer's row be written and its RegisterAck sent.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    s.ack = body_as<RegisterAck>(co_await newcomer->next());
    s.ack_at = newcomer->last_arrival();
    (*ep)->close();
    co_return s;
  }());
  EXPECT_TRUE(seen.response.ok) << seen.response.error;
  EXPECT_TRUE(seen.ack.ok) << seen.ack.error;
  EXPECT_TRUE(is_pc_id(seen.ack.device_id)) << seen.ack.device_id;
  // Strictly earlier: the viewer was answered before the newcomer got its ID.
  EXPECT_LT(seen.response_at, seen.ack_at);
}

// A PC ID is on disk before the client hears it, so the process dying right
// after changes nothing: every device gets its ID back from the next process.
TEST(Registration, EveryAcknowledgedIdSurvivesAKillRightAfter) {
  // Eight connections, each registering as many keys as one connection may.
  constexpr int kConnections = 8;
  const Limits limits;
  RendezvousProcess server;
  asio::io_context io;
  std::vector<std::vector<TestIdentity>> ids(kConnections);
  for (auto& group : ids) {
    for (std::size_t i = 0; i < limits.devices_per_connection; ++i) group.push_back(TestIdentity::generate());
  }
  // Spawns every connection at once on `io` and runs the context until all have finished, or
  // throws after 30 seconds. Returns the PC IDs per connection, in the order they were
  // acknowledged.
  auto register_all = [&](bool kill_after) {
    std::vector<std::vector<std::string>> got(kConnections);
    int done = 0;
    for (int c = 0; c < kConnections; ++c) {
      // `c` is captured by value because each coroutine outlives this loop iteration; the rest is
      // captured by reference.
      asio::co_spawn(io, [&, c]() -> asio::awaitable<void> {
        auto client = co_await TestClient::connect(server.rendezvous_address());
        for (const auto& id : ids[c]) {
          auto ack = co_await client->register_device(id);
          if (!ack.ok) throw std::runtime_error("refused: " + ack.error);
          got[c].push_back(ack.device_id);
        }
        // The last connection to finish kills the server at once after its final ack, so every ID
        // acknowledged before it must already be on disk.
        if (++done == kConnections && kill_after) server.kill_now();
      }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    }
    // Drives `io` until the done counter reaches kConnections.
    if (!zelk::testing::run_until(io, [&] { return done == kConnections; }, 30s)) {
      throw std::runtime_error("registrations did not finish");
    }
    return got;
  };
  // First round: register everything, then kill the process.
  const auto before = register_all(true);
  EXPECT_FALSE(server.running());
  // A new process starts, and the second round asks for the same keys again.
  server.restart();
  const auto after = register_all(false);
  // Every key gets back the ID it was acknowledged before, in the same positions.
  EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------------------
// Brokering

TEST(Brokering, HostHearsOfTheViewerBeforeTheViewerIsAnswered) {
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  // LAN endpoints the host reports at registration; the viewer must receive them in its
  // ConnectResponse.
  const std::vector<Endpoint> host_lan = {{"192.168.7.20", 50000}, {"127.0.0.1", 50000}};
  // LAN endpoints the viewer sends with its ConnectRequest; the host must receive them in its
  // IncomingConnect.
  const std::vector<Endpoint> viewer_lan = {{"192.168.7.30", 40000}};
  struct Seen {
    IncomingConnect notice;
    ConnectResponse response;
    std::uint64_t notice_at = 0, response_at = 0;
    udp::endpoint host_addr, viewer_addr;
  };
  auto seen = run(io, [&]() -> asio::awaitable<Seen> {
    // One socket for both: the server's datagrams to them arrive in the order it sent them.
    auto ep = make_quic_endpoint(co_await asio::this_coro::executor,
                                 udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), testing::test_profile());
    // Host and viewer share one socket, so last_arrival() orders their messages by when the server
    // sent them, and both are observed at the same address.
    auto host = co_await TestClient::connect_via(server.rendezvous_address(), *ep);
    auto viewer = co_await TestClient::connect_via(server.rendezvous_address(), *ep);
    auto host_ack = co_await host->register_device(host_id, host_lan);
    (void)co_await viewer->register_device(viewer_id);
    Seen s;
    // The viewer's answer is read first, but the host's notice is already queued; the arrival
    // stamps, not the reading order, decide which came first.
    s.response = co_await viewer->connect_to(host_ack.device_id, viewer_id, viewer_lan);
    s.response_at = viewer->last_arrival();
    auto notice = co_await host->next();
    s.notice = body_as<IncomingConnect>(notice);
    s.notice_at = host->last_arrival();
    // Both clients use the one socket, so the host's and the viewer's local endpoints are the
    // same.
    s.host_addr = s.viewer_addr = (*ep)->local_endpoint();
    (*ep)->close();
    co_return s;
  }());
  // The host's IncomingConnect arrived before the viewer's ConnectResponse.
  EXPECT_LT(seen.notice_at, seen.response_at);

  ASSERT_TRUE(seen.response.ok) << seen.response.error;
  // The endpoint the server observes for either side: loopback with the shared socket's port.
  const Endpoint own{"127.0.0.1", seen.host_addr.port()};
  EXPECT_EQ(seen.response.peer_endpoint, own);
  EXPECT_EQ(seen.response.peer_pub_key, host_id.key());
  EXPECT_EQ(seen.response.peer_local_endpoints, host_lan);
  EXPECT_TRUE(seen.response.same_public_ip);
  EXPECT_EQ(seen.notice.viewer_endpoint, own);
  EXPECT_EQ(seen.notice.viewer_pub_key, viewer_id.key());
  EXPECT_EQ(seen.notice.peer_local_endpoints, viewer_lan);
  EXPECT_TRUE(seen.notice.same_public_ip);
  // A relay is offered to both sides and it is the same one, at the address the test server
  // publishes for its relay.
  ASSERT_TRUE(seen.response.relay && seen.notice.relay);
  EXPECT_EQ(*seen.response.relay, *seen.notice.relay);
  EXPECT_EQ(seen.response.relay->relay_addr, server.relay_public());
}

// Source IPs for host and viewer, and whether the server should report them as the same public IP.
struct AddressCase {
  std::string host_ip;
  std::string viewer_ip;
  bool same;

  friend void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << "host " << c.host_ip << ", viewer " << c.viewer_ip << (c.same ? ": same IP" : ": different IPs");
  }
};

class BrokeringAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BrokeringAddresses, EachSideGetsTheOthersObservedEndpointAndWhetherTheIpsMatch) {
  const auto& c = GetParam();
  testing::RendezvousOptions no_relay;
  no_relay.relay = false;
  // Runs the server without a relay, so neither answer may offer one.
  RendezvousProcess server(no_relay);
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  auto [notice, response, host_addr, viewer_addr] =
      run(io, [&]() -> asio::awaitable<std::tuple<IncomingConnect, ConnectResponse, udp::endpoint, udp::endpoint>> {
        // The second argument is the client's source address, which sets the IP the server
        // observes for it.
        auto host = co_await TestClient::connect(server.rendezvous_address(), c.host_ip);
        auto viewer = co_await TestClient::connect(server.rendezvous_address(), c.viewer_ip);
        auto ack = co_await host->register_device(host_id);
        (void)co_await viewer->register_device(viewer_id);
        auto resp = co_await viewer->connect_to(ack.device_id, viewer_id);
        auto incoming = body_as<IncomingConnect>(co_await host->next());
        // Each client's local address supplies the port the server should have observed.
        co_return std::make_tuple(incoming, resp, host->local_address(), viewer->local_address());
      }());
  ASSERT_TRUE(response.ok) << response.error;
  // Each side receives the other's IP as given and the port of its local socket.
  EXPECT_EQ(response.peer_endpoint, (Endpoint{c.host_ip, host_addr.port()}));
  EXPECT_EQ(notice.viewer_endpoint, (Endpoint{c.viewer_ip, viewer_addr.port()}));
  EXPECT_EQ(response.same_public_ip, c.same);
  EXPECT_EQ(notice.same_public_ip, c.same);
  EXPECT_FALSE(response.relay);  // no relay running, none offered
  EXPECT_FALSE(notice.relay);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokeringAddresses,
                         ::testing::Values(AddressCase{"127.0.0.1", "127.0.0.1", true},
                                           AddressCase{"127.0.0.2", "127.0.0.1", false}));

TEST(Brokering, UnknownAndDepartedTargetsAreOffline) {
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  auto answers = run(io, [&]() -> asio::awaitable<std::vector<ConnectResponse>> {
    auto viewer = co_await TestClient::connect(server.rendezvous_address());
    (void)co_await viewer->register_device(viewer_id);
    std::vector<ConnectResponse> out;
    // Nine digits shaped like a PC ID, but never registered.
    std::string unknown = "123456789";
    out.push_back(co_await viewer->connect_to(std::move(unknown), viewer_id));
    std::string host_pc_id;
    {
      auto host = co_await TestClient::connect(server.rendezvous_address());
      host_pc_id = (co_await host->register_device(host_id)).device_id;
      // Brokered while the host is connected.
      out.push_back(co_await viewer->connect_to(host_pc_id, viewer_id));
    }  // the host's connection closes here
    // Asked after the host's connection ended; its session left the directory with it, so the
    // answer is "offline".
    out.push_back(co_await viewer->connect_to(host_pc_id, viewer_id));
    co_return out;
  }());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_NE(answers[0].error.find("offline"), std::string::npos) << answers[0].error;
  EXPECT_TRUE(answers[1].ok) << answers[1].error;
  EXPECT_FALSE(answers[2].ok);
  EXPECT_NE(answers[2].error.find("offline"), std::string::npos) << answers[2].error;
}

TEST(Brokering, RequestsFromUnregisteredOrImpersonatingViewersAreRefused) {
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  auto [unregistered, impersonating, host_saw] = run(io, [&]() -> asio::awaitable<std::tuple<ConnectResponse, ConnectResponse, bool>> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const auto pc_id = (co_await host->register_device(host_id)).device_id;
    auto viewer = co_await TestClient::connect(server.rendezvous_address());
    // Asked before the viewer registered at all; the refusal mentions "register".
    auto first = co_await viewer->connect_to(pc_id, viewer_id);
    (void)co_await viewer->register_device(viewer_id);
    // The viewer is registered with viewer_id but signs with the host's key; the refusal mentions
    // "key".
    auto second = co_await viewer->connect_to(pc_id, host_id);  // claims the host's own key
    // Waits at most 200 ms; no message means neither refused request reached the host.
    const auto notice = co_await host->next(200ms);
    const bool notified = notice.has_value();
    co_return std::make_tuple(first, second, notified);
  }());
  EXPECT_FALSE(unregistered.ok);
  EXPECT_NE(unregistered.error.find("register"), std::string::npos) << unregistered.error;
  EXPECT_FALSE(impersonating.ok);
  EXPECT_NE(impersonating.error.find("key"), std::string::npos) << impersonating.error;
  EXPECT_FALSE(host_saw);
}

// Floods are answered, each request once, but refused past a burst: per
// viewer first, then per host (for the viewers' network). A refusal is an
// ok=false ConnectResponse that does not read as "offline", and the host
// hears only of what was brokered.
TEST(Brokering, ConnectFloodsAreRefusedPerViewerAndPerHost) {
  const Limits limits;
  const auto per_viewer = static_cast<int>(limits.connects_per_device.burst);
  const auto per_network = static_cast<int>(limits.connects_per_target_network.burst);
  // The expectations for the second viewer hold only if the first viewer's burst uses up its
  // network's allowance for this host.
  ASSERT_EQ(per_network, per_viewer) << "the cases below assume one viewer spends its network's allowance";
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const std::vector<TestIdentity> viewer_ids = {TestIdentity::generate(), TestIdentity::generate()};
  struct Outcome {
    std::vector<std::vector<ConnectResponse>> answers;  // per viewer
    int notices = 0;
  };
  auto outcome = run(io, [&]() -> asio::awaitable<Outcome> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const auto pc_id = (co_await host->register_device(host_id)).device_id;
    Outcome o;
    // The first viewer sends 10 requests past its own burst; the second, from the same network,
    // sends 10.
    const std::vector<int> sends = {per_viewer + 10, 10};
    int brokered = 0;
    for (std::size_t v = 0; v < viewer_ids.size(); ++v) {
      auto viewer = co_await TestClient::connect(server.rendezvous_address());
      (void)co_await viewer->register_device(viewer_ids[v]);
      o.answers.emplace_back();
      for (int i = 0; i < sends[v]; ++i) {
        auto resp = co_await viewer->connect_to(pc_id, viewer_ids[v]);
        // Counts brokered requests, so the host reads exactly that many notices below.
        brokered += resp.ok ? 1 : 0;
        o.answers.back().push_back(std::move(resp));
      }
    }
    // Reads as many messages as were brokered; each must be an IncomingConnect for the notice
    // count to match.
    for (int i = 0; i < brokered; ++i) {
      auto notice = co_await host->next();
      if (notice && std::holds_alternative<IncomingConnect>(notice->body)) ++o.notices;
    }
    co_return o;
  }());
  // With an empty `error`, counts brokered answers; otherwise counts refusals with exactly that
  // text. Example: {ok, refused "x", ok} counts 2 for "" and 1 for "x".
  auto count = [](const std::vector<ConnectResponse>& answers, std::string_view error) {
    int n = 0;
    for (const auto& a : answers) n += (error.empty() ? a.ok : (!a.ok && a.error == error)) ? 1 : 0;
    return n;
  };
  ASSERT_EQ(outcome.answers.size(), 2u);
  int brokered = 0;
  for (const auto& answers : outcome.answers) {
    brokered += count(answers, "");
    // No refusal may read as "offline", which viewers take for a host that is not there.
    for (const auto& a : answers) EXPECT_EQ(a.error.find("offline"), std::string::npos) << a.error;
  }
  // The first viewer spends its burst (a slow run may earn it one more).
  EXPECT_GE(count(outcome.answers[0], ""), per_viewer);
  EXPECT_LE(count(outcome.answers[0], ""), per_viewer + 1);
  // Each of the first viewer's per_viewer + 10 answers is either brokered or refused with the
  // per-device text, nothing else.
  EXPECT_EQ(count(outcome.answers[0], "") + count(outcome.answers[0], kRefusedConnectsFromDevice), per_viewer + 10);
  // The second, from the same network, finds the host's allowance spent.
  EXPECT_GE(count(outcome.answers[1], kRefusedConnectsToTarget), 3);
  EXPECT_EQ(count(outcome.answers[1], "") + count(outcome.answers[1], kRefusedConnectsToTarget), 10);
  // The host got exactly one notice per brokered request.
  EXPECT_EQ(outcome.notices, brokered);
}

// A PC's allowance is kept per requesting network: devices of one network
// flooding it (each within its own limit) are refused past their network's
// burst, with the text they always got, while a viewer on another network,
// asking right after a refusal, is brokered; a second network's flood is
// held to an allowance of its own.
TEST(Brokering, AFloodFromOneNetworkLeavesOtherNetworksTheirAllowance) {
  const Limits limits;
  const auto per_network = static_cast<int>(limits.connects_per_target_network.burst);
  constexpr int kFlooders = 3;
  // 25 requests per device: below one device's burst, but 3 × 25 = 75 is more than the network's
  // burst plus 30.
  const int each = 25;  // within each device's burst, together well past the network's
  // The checks below assume these limits; a change to Limits fails here first, with a clear
  // message.
  ASSERT_LT(each, static_cast<int>(limits.connects_per_device.burst));
  ASSERT_GT(kFlooders * each, per_network + 30);
  ASSERT_LT(2 * kFlooders * each, static_cast<int>(limits.connects_per_target.burst)) << "below the ceiling";
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  struct Flood {
    int brokered = 0;
    int refused = 0;      // with exactly kRefusedConnectsToTarget
    std::vector<std::string> other_errors;
  };
  struct Outcome {
    std::vector<Flood> floods;  // per flooding network
    ConnectResponse elsewhere;
    int notices = 0;
  };
  auto outcome = run(io, [&]() -> asio::awaitable<Outcome> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const auto pc_id = (co_await host->register_device(host_id)).device_id;
    Outcome o;
    int brokered = 0;
    auto tally = [&](Flood& f, const ConnectResponse& resp) {
      if (resp.ok) {
        ++f.brokered;
        ++brokered;
      } else if (resp.error == kRefusedConnectsToTarget) {
        ++f.refused;
      } else {
        f.other_errors.push_back(resp.error);
      }
    };
    // Two flooding networks, one after the other, each with kFlooders devices of its own.
    for (const std::string network : {"127.0.5.1", "127.0.5.2"}) {
      std::vector<std::unique_ptr<TestClient>> flooders;
      std::vector<TestIdentity> ids;
      for (int d = 0; d < kFlooders; ++d) {
        ids.push_back(TestIdentity::generate());
        flooders.push_back(co_await TestClient::connect(server.rendezvous_address(), network));
        (void)co_await flooders.back()->register_device(ids.back());
      }
      Flood f;
      for (int i = 0; i < each; ++i) {
        // Round by round, each device asks once, so all of them stay within their own burst while
        // the network goes past its allowance.
        for (int d = 0; d < kFlooders; ++d) tally(f, co_await flooders[d]->connect_to(pc_id, ids[d]));
      }
      // Only after the first network's flood does the viewer from elsewhere get its turn.
      if (o.floods.empty()) {
        // The other network asks the moment the flood is refused once more.
        auto viewer = co_await TestClient::connect(server.rendezvous_address(), "127.0.6.1");
        const auto viewer_id = TestIdentity::generate();
        (void)co_await viewer->register_device(viewer_id);
        // Keeps asking from the first flooder until a request is refused, so the viewer asks just
        // when that network's allowance is empty.
        for (;;) {
          auto resp = co_await flooders[0]->connect_to(pc_id, ids[0]);
          tally(f, resp);
          if (!resp.ok) break;
        }
        o.elsewhere = co_await viewer->connect_to(pc_id, viewer_id);
        brokered += o.elsewhere.ok ? 1 : 0;
      }
      o.floods.push_back(std::move(f));
    }
    for (int i = 0; i < brokered; ++i) {
      auto notice = co_await host->next();
      if (notice && std::holds_alternative<IncomingConnect>(notice->body)) ++o.notices;
    }
    co_return o;
  }(), 120s);
  EXPECT_TRUE(outcome.elsewhere.ok) << outcome.elsewhere.error;
  ASSERT_EQ(outcome.floods.size(), 2u);
  int brokered = outcome.elsewhere.ok ? 1 : 0;
  for (const auto& f : outcome.floods) {
    brokered += f.brokered;
    // gtest evaluates the streamed message only on failure, so front() is read only when the
    // vector is not empty.
    EXPECT_TRUE(f.other_errors.empty()) << f.other_errors.front();
    // Its burst, and what the refill earns it while the flood lasts (1 a second).
    EXPECT_GE(f.brokered, per_network);
    // The upper bound leaves 15 for refills during the flood; the refused count is bounded by the
    // same margin.
    EXPECT_LE(f.brokered, per_network + 15);
    EXPECT_GE(f.refused, kFlooders * each - per_network - 15);
  }
  EXPECT_EQ(outcome.notices, brokered);
}

// Requests from one network to one PC, one at a time, each answered.
asio::awaitable<std::vector<ConnectResponse>> ask_for(TestClient& viewer, const TestIdentity& id,
                                                      const std::string& pc_id, int times) {
  std::vector<ConnectResponse> out;
  for (int i = 0; i < times; ++i) out.push_back(co_await viewer.connect_to(pc_id, id));
  co_return out;
}

// Brokered answers; every other answer must be the refusal for the target.
int brokered_of(const std::vector<ConnectResponse>& answers, const std::string& network) {
  int brokered = 0;
  for (const auto& a : answers) {
    if (a.ok) {
      ++brokered;
    } else {
      EXPECT_EQ(a.error, kRefusedConnectsToTarget) << network;
    }
  }
  return brokered;
}

// A server whose targets allow 5 requests per network under `ceiling`, with
// refills too slow to matter within a test.
RendezvousOptions slow_target_limits(std::string ceiling) {
  RendezvousOptions options;
  options.extra_args = {"--target-connects", std::move(ceiling), "--target-network-connects", "5/10000"};
  return options;
}

// All networks together are held to the host's ceiling: once it is spent, a
// network that has not asked yet is still lent a few, but only down to a
// floor below the ceiling; past it every network is refused, with the same
// text.
TEST(Brokering, RequestsFromAllNetworksTogetherAreHeldToACeiling) {
  // Ceiling 12 with per-network allowance 5.
  RendezvousProcess server(slow_target_limits("12/10000"));  // a floor of -3
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const std::vector<std::string> networks = {"127.0.7.1", "127.0.7.2", "127.0.7.3", "127.0.7.4", "127.0.7.5"};
  auto answers = run(io, [&]() -> asio::awaitable<std::vector<std::vector<ConnectResponse>>> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const auto pc_id = (co_await host->register_device(host_id)).device_id;
    std::vector<std::vector<ConnectResponse>> out;
    for (const auto& network : networks) {
      auto viewer = co_await TestClient::connect(server.rendezvous_address(), network);
      const auto id = TestIdentity::generate();
      (void)co_await viewer->register_device(id);
      // Six requests per network, one more than its allowance of 5, so every network has at least
      // one refusal.
      out.push_back(co_await ask_for(*viewer, id, pc_id, 6));
    }
    co_return out;
  }());
  ASSERT_EQ(answers.size(), networks.size());
  // 5 from each network's allowance until the ceiling of 12 is spent; then
  // 3 lent while the third has spent less than half its allowance, 2 to the
  // fourth, and the floor is reached.
  const std::vector<int> expected_brokered = {5, 5, 3, 2, 0};
  for (std::size_t n = 0; n < networks.size(); ++n) {
    EXPECT_EQ(brokered_of(answers[n], networks[n]), expected_brokered[n]) << networks[n];
  }
}

// Networks asking at once spend the ceiling between them, and keep asking;
// a viewer on another network that asks after that is still brokered, and
// the refusals fall on the networks that asked the most.
TEST(Brokering, NetworksSpendingTheCeilingLeaveAViewerElsewhereBrokered) {
  // Ceiling 24 with per-network allowance 5.
  RendezvousProcess server(slow_target_limits("24/10000"));  // a floor of -6
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  constexpr int kNetworks = 8;
  constexpr int kRounds = 8;
  struct Outcome {
    std::vector<std::vector<ConnectResponse>> floods;  // per network
    std::vector<ConnectResponse> elsewhere;
    int notices = 0;
  };
  auto outcome = run(io, [&]() -> asio::awaitable<Outcome> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const auto pc_id = (co_await host->register_device(host_id)).device_id;
    std::vector<std::unique_ptr<TestClient>> flooders;
    std::vector<TestIdentity> ids;
    for (int n = 0; n < kNetworks; ++n) {
      ids.push_back(TestIdentity::generate());
      flooders.push_back(co_await TestClient::connect(server.rendezvous_address(), "127.0.5." + std::to_string(n + 1)));
      (void)co_await flooders.back()->register_device(ids.back());
    }
    Outcome o;
    o.floods.resize(kNetworks);
    // Round by round, as networks asking side by side do.
    for (int round = 0; round < kRounds; ++round) {
      // One request per network per round, in turn; after 3 rounds, 8 × 3 = 24 requests have spent
      // the ceiling.
      for (int n = 0; n < kNetworks; ++n) o.floods[n].push_back(co_await flooders[n]->connect_to(pc_id, ids[n]));
    }
    // A network none of the flooders used.
    auto viewer = co_await TestClient::connect(server.rendezvous_address(), "127.0.0.1");
    const auto viewer_id = TestIdentity::generate();
    (void)co_await viewer->register_device(viewer_id);
    o.elsewhere = co_await ask_for(*viewer, viewer_id, pc_id, 4);
    int brokered = 0;
    for (const auto& answers : o.floods) {
      // The member pointer is a projection: count_if tests each response's `ok` field.
      brokered += static_cast<int>(std::ranges::count_if(answers, &ConnectResponse::ok));
    }
    brokered += static_cast<int>(std::ranges::count_if(o.elsewhere, &ConnectResponse::ok));
    for (int i = 0; i < brokered; ++i) {
      auto notice = co_await host->next();
      if (notice && std::holds_alternative<IncomingConnect>(notice->body)) ++o.notices;
    }
    co_return o;
  }(), 120s);
  int brokered = 0;
  for (int n = 0; n < kNetworks; ++n) {
    const int got = brokered_of(outcome.floods[n], "flood");
    brokered += got;
    // 3 rounds spend the ceiling; from then on each network pays for its
    // refusals, and none of them is lent anything.
    EXPECT_EQ(got, 3) << n;
    // Rounds 3 to 7 are refused for every flooding network.
    for (int round = 3; round < kRounds; ++round) EXPECT_FALSE(outcome.floods[n][round].ok) << n << ' ' << round;
  }
  // The viewer has not spent half its network's allowance for its first 3.
  ASSERT_EQ(outcome.elsewhere.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(outcome.elsewhere[i].ok) << i << ": " << outcome.elsewhere[i].error;
  // The viewer's fourth request is refused.
  EXPECT_FALSE(outcome.elsewhere[3].ok);
  brokered += brokered_of(outcome.elsewhere, "elsewhere");
  EXPECT_EQ(outcome.notices, brokered);
}

// ---------------------------------------------------------------------------
// Presence

// Keepalives, empty frames, bodies this protocol does not define and
// messages only a server sends get no answer: the next answer the client
// reads belongs to its next request.
TEST(Presence, MessagesThatAreNotRequestsGetNoAnswer) {
  RendezvousProcess server;
  asio::io_context io;
  const auto id = TestIdentity::generate();
  auto first_answer = run(io, [&]() -> asio::awaitable<RendezvousMsg> {
    auto client = co_await TestClient::connect(server.rendezvous_address());
    // Keepalives, an empty body, and kinds only the server sends, none of which may be answered.
    const std::vector<RendezvousMsg::Body> ignored = {Keepalive{1}, std::monostate{}, Keepalive{2}, ConnectResponse{},
                                                      RegisterAck{}, IncomingConnect{}, RegisterChallenge{}};
    for (const auto& body : ignored) co_await tell(*client, body);
    Bytes unknown_body = {3, 0, 0, 0, 0x4A, 0x01, 0x00};  // body field 9 only
    // Sent through send_raw, not tell.
    co_await client->send_raw(std::move(unknown_body));
    RendezvousMsg::Body hello_body = RegisterHello{id.key()};
    // Had any earlier message been answered, that answer would be read here in place of the
    // challenge.
    co_return co_await ask(*client, std::move(hello_body));
  }());
  EXPECT_TRUE(std::holds_alternative<RegisterChallenge>(first_answer.body)) << first_answer.body.index();
}

TEST(Presence, ASilentClientIsDroppedWhileOneSendingKeepalivesStaysOnline) {
  // A keepalive timeout of half a second keeps the silence check short.
  RendezvousProcess server(testing::RendezvousOptions{.keepalive_timeout = 0.5});
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  struct Outcome {
    ConnectResponse while_alive;
    CloseInfo host_close;
    ConnectResponse after_silence;
  };
  auto outcome = run(io, [&]() -> asio::awaitable<Outcome> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    auto viewer = co_await TestClient::connect(server.rendezvous_address());
    const auto pc_id = (co_await host->register_device(host_id)).device_id;
    (void)co_await viewer->register_device(viewer_id);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Over two timeouts' worth of keepalives from both.
    for (std::uint64_t seq = 1; seq <= 12; ++seq) {
      const RendezvousMsg::Body keepalive = Keepalive{seq};
      co_await tell(*host, keepalive);
      co_await tell(*viewer, keepalive);
      tick.expires_after(100ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    Outcome o;
    // The host is still online after the keepalives, so this request is brokered.
    o.while_alive = co_await viewer->connect_to(pc_id, viewer_id);
    // Now the host falls silent (its QUIC keep-alives go on); the viewer keeps talking.
    for (int i = 0; i < 50 && !host->connection()->close_info(); ++i) {
      const RendezvousMsg::Body keepalive = Keepalive{100};
      co_await tell(*viewer, keepalive);
      tick.expires_after(50ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    o.host_close = co_await host->connection()->closed();
    o.after_silence = co_await viewer->connect_to(pc_id, viewer_id);
    co_return o;
  }());
  EXPECT_TRUE(outcome.while_alive.ok) << outcome.while_alive.error;
  // The server closed the host's connection, and its reason marks it as silent.
  EXPECT_TRUE(outcome.host_close.by_peer);
  EXPECT_EQ(outcome.host_close.reason, kReasonSilent);
  EXPECT_FALSE(outcome.after_silence.ok);
  // The silent host left the directory, so the viewer's next request finds it "offline".
  EXPECT_NE(outcome.after_silence.error.find("offline"), std::string::npos);
}

TEST(Presence, ANewRegistrationOfTheSameDeviceReplacesTheOldConnection) {
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  auto [old_close, notice_on_new] = run(io, [&]() -> asio::awaitable<std::pair<CloseInfo, bool>> {
    auto old_host = co_await TestClient::connect(server.rendezvous_address());
    const auto pc_id = (co_await old_host->register_device(host_id)).device_id;
    auto new_host = co_await TestClient::connect(server.rendezvous_address());
    // The same key on a new connection must get the same PC ID.
    const auto again = co_await new_host->register_device(host_id);
    if (again.device_id != pc_id) throw std::runtime_error("id changed");
    // The old connection is closed by the server; its reason is kReasonReplaced.
    auto closed = co_await old_host->connection()->closed();
    auto viewer = co_await TestClient::connect(server.rendezvous_address());
    (void)co_await viewer->register_device(viewer_id);
    auto resp = co_await viewer->connect_to(pc_id, viewer_id);
    if (!resp.ok) throw std::runtime_error("connect refused: " + resp.error);
    // The notice for the viewer's request arrives on the new connection.
    auto notice = co_await new_host->next();
    co_return std::make_pair(closed, notice && std::holds_alternative<IncomingConnect>(notice->body));
  }());
  EXPECT_TRUE(old_close.by_peer);
  EXPECT_EQ(old_close.reason, kReasonReplaced);
  EXPECT_TRUE(notice_on_new);
}

// ---------------------------------------------------------------------------
// Malformed input

struct MalformedCase {
  std::string name;
  // Sends whatever breaks the protocol on a fresh client.
  std::function<asio::awaitable<void>(TestClient&)> misbehave;
  // Text the server's log must contain once it has closed the client.
  std::string log_mentions;

  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedInput : public ::testing::TestWithParam<MalformedCase> {};

// The offending client's connection is closed with the protocol-error code
// and a log line saying why; the server keeps serving everyone else.
TEST_P(MalformedInput, ClosesOnlyTheOffendingClient) {
  RendezvousProcess server;
  asio::io_context io;
  const auto host_id = TestIdentity::generate();
  const auto viewer_id = TestIdentity::generate();
  auto [close, brokered] = run(io, [&]() -> asio::awaitable<std::pair<CloseInfo, ConnectResponse>> {
    auto host = co_await TestClient::connect(server.rendezvous_address());
    const auto pc_id = (co_await host->register_device(host_id)).device_id;
    auto bad = co_await TestClient::connect(server.rendezvous_address());
    // The bad client misbehaves, then the test waits for its connection to be closed.
    co_await GetParam().misbehave(*bad);
    auto info = co_await bad->connection()->closed();
    auto viewer = co_await TestClient::connect(server.rendezvous_address());
    (void)co_await viewer->register_device(viewer_id);
    auto resp = co_await viewer->connect_to(pc_id, viewer_id);
    co_return std::make_pair(info, resp);
  }());
  // The server closed the connection, with the protocol-error code.
  EXPECT_TRUE(close.by_peer) << close.text;
  EXPECT_EQ(close.code, kCloseProtocolError) << close.text;
  // A host and viewer on other connections are still brokered afterwards.
  EXPECT_TRUE(brokered.ok) << brokered.error;
  EXPECT_TRUE(server.running());
  EXPECT_NE(server.log().find(GetParam().log_mentions), std::string::npos) << server.log();
}

// A four-byte frame length, low byte first: 65537 = 0x00010001 gives {0x01, 0x00, 0x01, 0x00}.
Bytes length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedInput,
    ::testing::Values(
        MalformedCase{"AnnouncesMoreThanTheFrameLimit",
                      [](TestClient& c) -> asio::awaitable<void> {
                        // 16 MiB + 1 = 16777217 is only announced; no body follows, so the server
                        // refuses on the length alone.
                        auto bytes = length_prefix(16 * 1024 * 1024 + 1);
                        co_await c.send_raw(std::move(bytes));
                      },
                      "frame too large: 16777217"},
        MalformedCase{"JustAboveTheServersLimit",
                      [](TestClient& c) -> asio::awaitable<void> {
                        // 65537, one byte past kMaxClientFrame.
                        auto bytes = length_prefix(kMaxClientFrame + 1);
                        co_await c.send_raw(std::move(bytes));
                      },
                      "frame too large: 65537"},
        MalformedCase{"EndsInsideTheLength",
                      [](TestClient& c) -> asio::awaitable<void> {
                        // Two of the four length bytes, after which the stream ends.
                        Bytes bytes = {5, 0};
                        co_await c.send_raw(std::move(bytes));
                        // Ends the client's sending side, so the server sees the stream end inside
                        // the frame.
                        co_await c.finish();
                      },
                      "inside a frame length"},
        MalformedCase{"EndsInsideTheBody",
                      [](TestClient& c) -> asio::awaitable<void> {
                        // Announces 100 bytes but sends 10 before the stream ends.
                        auto bytes = length_prefix(100);
                        bytes.insert(bytes.end(), 10, 0x1A);
                        co_await c.send_raw(std::move(bytes));
                        co_await c.finish();
                      },
                      "inside a frame body"},
        MalformedCase{"GarbageBody",
                      [](TestClient& c) -> asio::awaitable<void> {
                        // Twelve bytes of 0xFF in a frame of the right length, which the decoder
                        // rejects.
                        auto bytes = length_prefix(12);
                        bytes.insert(bytes.end(), 12, 0xFF);
                        co_await c.send_raw(std::move(bytes));
                      },
                      "undecodable message"},
        MalformedCase{"RegisterWithInvalidUtf8",
                      [](TestClient& c) -> asio::awaitable<void> {
                        // Register { version: "\xC3\x28" }
                        auto bytes = length_prefix(6);
                        bytes.insert(bytes.end(), {0x0A, 0x04, 0x2A, 0x02, 0xC3, 0x28});
                        co_await c.send_raw(std::move(bytes));
                      },
                      "undecodable message"},
        MalformedCase{"ManyBidiStreams",
                      [](TestClient& c) -> asio::awaitable<void> {
                        // Up to 20 streams; the server closes the connection at the second, which
                        // stops the loop.
                        for (int i = 0; i < 20; ++i) {
                          auto s = co_await c.connection()->open_bi();
                          // Opening fails once the server has closed the connection.
                          if (!s) co_return;  // closed by the server meanwhile
                          // A length of zero: an empty frame, which needs no answer.
                          Bytes bytes = {0, 0, 0, 0};
                          (void)co_await s->send->write(std::move(bytes));
                        }
                      },
                      "second stream"},
        MalformedCase{"AUniStream",
                      [](TestClient& c) -> asio::awaitable<void> {
                        // A unidirectional stream also counts as a second stream.
                        auto s = co_await c.connection()->open_uni();
                        Bytes bytes = {1, 2, 3};
                        // Writes only if the stream could be opened.
                        if (s) (void)co_await (*s)->write(std::move(bytes));
                      },
                      "second stream"}));

}  // namespace
}  // namespace zelk::rendezvous
