// Peer links through real NATs: zelk-rendezvous beside a plain router, and
// two zelk-link-peer processes (a host and a viewer engine) behind NATs built
// in network namespaces. Each case builds a fresh lab, so no NAT state
// carries over from the one before. The links also form on paths with delay,
// loss and a bottleneck, and a whole session over such a path keeps its
// bitrate within the viewer's quality preset without sinking to the floor.
//
// Needs root, `ip` and `nft`; skipped with the reason otherwise. Cases with a
// delay need tc's netem or, where the kernel lacks it, TUN devices and policy
// routing for the lab's delay line, and are skipped without either. The three
// processes' logs are printed when a case fails, and always with
// ZELK_NAT_TEST_LOGS set.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nat_lab.hpp"
#include "ns_process.hpp"
#include "zelk/codec/bitrate.hpp"
#include "zelk/files/testing/scratch_dir.hpp"

namespace zelk::nat_testing {
namespace {

using namespace std::chrono_literals;

// The server starts within this; registration and the link (the relay comes
// only after every direct attempt failed) finish within theirs.
constexpr auto kStartLimit = 30s;
constexpr auto kLinkLimit = 90s;

using TempDir = zelk::files::testing::ScratchDir;

// The value of `key=` in a line of space-separated words.
std::string field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  if (at == std::string::npos || (at > 0 && line[at - 1] != ' ')) return "";
  const auto start = at + key.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

std::string ip_of(const std::string& socket_addr) { return socket_addr.substr(0, socket_addr.rfind(':')); }

// The first line that reports the stage's outcome: `success` or "failed:".
std::string outcome(NsProcess& p, const std::string& success, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = p.next_line(std::max(left, 0ms));
    if (!line) return "(no outcome)";
    if (line->starts_with(success) || line->starts_with("failed:")) return *line;
  }
}

// Children start without the path switches a developer may have set, and log in detail.
const std::map<std::string, std::string> kChildEnv{
    {"ZELK_LOG", "debug"}, {"ZELK_PEER_PATH", ""}, {"ZELK_E2E_BREAK_PUBLIC", ""}};

enum class Where { TwoSites, OneLan };

struct Case {
  const char* name;
  Where where;
  Mapping host_nat;
  Mapping viewer_nat;
  const char* path;  // both sides' path kind
};

// Both NATs keep a flow's port whatever the destination: the host's
// short-lived punches open its NAT, and the viewer's dial gets through.
constexpr Case kPunchDirect{"TwoNatsPunchDirect", Where::TwoSites, Mapping::Preserving, Mapping::Preserving, "direct"};
// The port the server saw is not the one the peer would reach.
constexpr Case kHostNatRelay{"HostNatPerDestinationRelay", Where::TwoSites, Mapping::PerDestination,
                             Mapping::Preserving, "relay"};
constexpr Case kViewerNatRelay{"ViewerNatPerDestinationRelay", Where::TwoSites, Mapping::Preserving,
                               Mapping::PerDestination, "relay"};
// One public address: the viewer races the host's LAN addresses first.
constexpr Case kOneLan{"OneLanDirectLan", Where::OneLan, Mapping::Preserving, Mapping::Preserving, "direct-lan"};
constexpr Case kPaths[] = {kPunchDirect, kHostNatRelay, kViewerNatRelay, kOneLan};

struct NamedImpairment {
  const char* name;
  Impairment impairment;
};

// Applied to both PCs: each direction of the peer link gets it once.
constexpr NamedImpairment kClean{"", {}};
constexpr NamedImpairment kDelayedLossy{"Delay20msLoss2", {.delay = 20ms, .loss_percent = 2}};
constexpr NamedImpairment kLossy{"Loss1", {.loss_percent = 1}};
constexpr NamedImpairment kNarrowLossy{"Loss3Uplink6Mbit", {.loss_percent = 3, .rate_kbit = 6000}};

struct Scenario {
  std::string name;
  Case path;
  NamedImpairment impairment = kClean;
  int quality = 0;  // the preset a session's viewer picks
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

// Each path kind, clean or with the impairment.
std::vector<Scenario> on_each_path(const NamedImpairment& impairment) {
  std::vector<Scenario> out;
  for (const Case& c : kPaths) out.push_back({std::string(c.name) + impairment.name, c, impairment});
  return out;
}

// A lab for one scenario with the server running, and the two peers.
class NatTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    if (auto why = NatLab::cannot_apply(GetParam().impairment.impairment)) {
      GTEST_SKIP() << "skipped: " << *why;
    }
    const Scenario& s = GetParam();
    lab_.emplace();
    host_site_ = lab_->add_site(1, s.path.host_nat);
    viewer_site_ = s.path.where == Where::OneLan ? host_site_ : lab_->add_site(2, s.path.viewer_nat);
    host_ns_ = lab_->add_pc(host_site_, 2);
    viewer_ns_ = lab_->add_pc(viewer_site_, 3);
    for (const auto& pc : {host_ns_, viewer_ns_}) lab_->impair(pc, s.impairment.impairment);
    for (const char* sub : {"server", "host/tmp", "viewer/tmp"}) std::filesystem::create_directories(dir_.path() / sub);

    server_.emplace(lab_->server(),
                    std::vector<std::string>{ZELK_RENDEZVOUS_BIN, "--listen", server_ip_ + ":0", "--relay-listen",
                                             server_ip_ + ":0", "--data", (dir_.path() / "server").string()},
                    dir_.path() / "server.log", kChildEnv);
    const auto listening = server_->line_starting("zelk-rendezvous listening ", kStartLimit);
    ASSERT_TRUE(listening) << "the server did not start:\n" << server_->log();
    rendezvous_ = field(*listening, "rendezvous");
    relay_ = field(*listening, "relay_public");
    // The relay is offered at the server's own address, which both sites reach.
    ASSERT_EQ(ip_of(relay_), server_ip_) << *listening;
  }

  void TearDown() override {
    if (!server_ || !(HasFailure() || std::getenv("ZELK_NAT_TEST_LOGS"))) return;
    std::cerr << "---- server log\n" << server_->log();
    if (host_) std::cerr << "---- host log\n" << host_->log();
    if (viewer_) std::cerr << "---- viewer log\n" << viewer_->log();
  }

  // The host, registered (its PC ID in host_id_).
  void start_host(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ZELK_LINK_PEER_BIN, "host", "--rendezvous", rendezvous_, "--data",
                                     (dir_.path() / "host").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host_.emplace(host_ns_, std::move(argv), dir_.path() / "host.log", kChildEnv);
    const std::string registered = outcome(*host_, "registered ", kStartLimit);
    ASSERT_TRUE(registered.starts_with("registered ")) << registered << "\n" << host_->log();
    host_id_ = registered.substr(std::string("registered ").size());
  }

  void start_viewer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ZELK_LINK_PEER_BIN, "viewer", "--rendezvous", rendezvous_, "--data",
                                     (dir_.path() / "viewer").string(), "--target", host_id_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    viewer_.emplace(viewer_ns_, std::move(argv), dir_.path() / "viewer.log", kChildEnv);
  }

  // Both peers' exits, which must be clean.
  void expect_clean_exits() {
    const auto viewer_exit = viewer_->wait(10s);
    const auto host_exit = host_->wait(10s);
    auto exited_cleanly = [](const std::optional<int>& status) {
      return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    };
    EXPECT_TRUE(exited_cleanly(viewer_exit)) << "viewer status " << viewer_exit.value_or(-1);
    EXPECT_TRUE(exited_cleanly(host_exit)) << "host status " << host_exit.value_or(-1);
  }

  // Each side names the path and the address its connection runs to: the
  // host's NAT or LAN address for the viewer, the viewer's for the host, and
  // the relay for both when relayed.
  void expect_path(const std::string& line, const Site& far_site, int far_host) {
    const std::string path = GetParam().path.path;
    EXPECT_EQ(field(line, "path"), path) << line;
    if (path == "direct") {
      EXPECT_EQ(ip_of(field(line, "remote")), far_site.public_ip) << line;
    } else if (path == "direct-lan") {
      EXPECT_EQ(ip_of(field(line, "remote")), "198.19." + std::to_string(far_site.number) + "." + std::to_string(far_host))
          << line;
    } else {
      EXPECT_EQ(field(line, "remote"), relay_) << line;
    }
  }

  TempDir dir_;
  std::optional<NatLab> lab_;
  Site host_site_, viewer_site_;
  std::string host_ns_, viewer_ns_;
  const std::string server_ip_ = NatLab::kServerIp;
  std::optional<NsProcess> server_, host_, viewer_;
  std::string rendezvous_, relay_, host_id_;
};

class NatLink : public NatTest {};

TEST_P(NatLink, LinksOnTheExpectedPathAndCarriesData) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  start_viewer();
  const std::string viewer_result = outcome(*viewer_, "linked ", kLinkLimit);
  const std::string host_result = outcome(*host_, "linked ", kLinkLimit);
  expect_clean_exits();
  expect_path(viewer_result, host_site_, 2);
  expect_path(host_result, viewer_site_, 3);
  // A direct round trip passes both impaired PCs, one each way; a relayed
  // connection ends at the relay and passes its own PC once.
  const auto delay = GetParam().impairment.impairment.delay;
  const auto least = std::string(GetParam().path.path) == "relay" ? delay : 2 * delay;
  for (const auto& [side, line] : {std::pair{"viewer", viewer_result}, std::pair{"host", host_result}}) {
    const std::chrono::microseconds rtt(std::stoll("0" + field(line, "min_rtt_us")));
    std::cout << side << "'s smallest round trip: " << rtt.count() / 1000.0 << " ms\n";
    EXPECT_GE(rtt, least) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, NatLink, ::testing::ValuesIn(on_each_path(kClean)), scenario_name);
// A lost punch or probe is retried, and a delay does not outlast the waits.
INSTANTIATE_TEST_SUITE_P(Delayed, NatLink, ::testing::ValuesIn(on_each_path(kDelayedLossy)), scenario_name);
INSTANTIATE_TEST_SUITE_P(Narrow, NatLink, ::testing::ValuesIn(on_each_path(kNarrowLossy)), scenario_name);

// How long a session's viewer watches after choosing the preset.
constexpr int kSessionSeconds = 12;
constexpr std::uint32_t kFloor = zelk::codec::kMinControlledBitrate;
// The controller cuts its rate for loss above 2 % and for a round trip it
// counts as a queue; a loaded machine's round trips rise by tens of
// milliseconds with no queue on the link, and such cuts may hold the rate at
// the floor for as long as the controller remembers a smaller round trip.
// The floor is therefore judged on the samples it did not count as delayed:
// after each of those the rate rose by a step unless loss cut it, so the rate
// stays at the floor only for a sample that lost more than 2 % of its
// packets at the floor's rate, a few packets a frame. On these links (1 to 3
// % of packets lost) that is a small share; a controller that sinks for good
// is at the floor for most of them. (How deep a cut for loss goes is the
// controller's own tests' to judge: these links lose too few frames' worth
// in a session for a deeper cut to show as time at the floor.)
constexpr double kMostUndelayedAtTheFloor = 0.25;
// A controller stuck at the floor is there for every sample without delay,
// so a few of them judge it; with fewer, the machine was too busy for its
// round trips to settle, and only the preset is judged.
constexpr std::size_t kLeastUndelayedSamples = 10;

std::uint32_t preset_rate(int quality) { return quality == 1 ? 1'500'000 : quality == 3 ? 10'000'000 : 4'000'000; }

template <typename T>
std::vector<T> parse_list(const std::string& list, char separator = ',') {
  std::vector<T> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, separator);) out.push_back(static_cast<T>(std::stoll(item)));
  return out;
}

// One sample of the host's bitrate controller, as zelk-link-peer reports it.
struct RateSample {
  std::uint32_t rate = 0;
  std::uint32_t ceiling = 0;
  double loss = 0;
  bool delayed = false;
};

std::vector<RateSample> parse_samples(const std::string& list) {
  std::vector<RateSample> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const auto v = parse_list<std::int64_t>(item, ':');
    if (v.size() != 5) return {};
    out.push_back({static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]), v[2] / 1e6, v[3] != 0});
  }
  return out;
}

class NatSession : public NatTest {};

// The rate is judged by what the controller gives the encoder and by how the
// controller answered each sample, not by frame counts, bytes sent or round
// trips: a loaded machine encodes fewer frames, sends what its encoder
// manages and takes longer to answer the link.
TEST_P(NatSession, TheBitrateKeepsWithinThePresetAndOffTheFloor) {
  const Scenario& s = GetParam();
  const std::string seconds = std::to_string(kSessionSeconds);
  ASSERT_NO_FATAL_FAILURE(start_host({"--session", seconds}));
  start_viewer({"--session", seconds, "--quality", std::to_string(s.quality)});
  const std::string viewer_result = outcome(*viewer_, "session ", kLinkLimit + std::chrono::seconds(kSessionSeconds));
  const std::string host_result = outcome(*host_, "session ", 30s);
  expect_clean_exits();
  expect_path(viewer_result, host_site_, 2);
  // Frames flowed; how many a loaded (or sanitized) machine decodes varies.
  EXPECT_GE(std::stoul("0" + field(viewer_result, "frames")), 3u) << viewer_result;

  // The preset's rate is given to the encoder as it stands, which no step
  // of the controller lands on: from there on the preset holds.
  const auto rates = parse_list<std::uint32_t>(field(host_result, "rates"));
  const std::uint32_t preset = preset_rate(s.quality);
  const auto reseeded = std::find(rates.begin(), rates.end(), preset);
  ASSERT_NE(reseeded, rates.end()) << host_result;
  const auto high = std::max_element(reseeded, rates.end());
  EXPECT_LE(*high, preset) << "frame " << high - reseeded << " after the preset\n" << host_result;

  // The controller's samples from the preset on: its ceiling is the preset's.
  const auto samples = parse_samples(field(host_result, "samples"));
  ASSERT_FALSE(samples.empty()) << host_result;
  const auto first = std::find_if(samples.begin(), samples.end(), [&](const RateSample& x) { return x.ceiling == preset; });
  std::size_t undelayed = 0, undelayed_at_floor = 0, lossy = 0, delayed_at_floor = 0;
  const auto highest = std::max_element(first, samples.end(), [](auto& a, auto& b) { return a.rate < b.rate; });
  if (highest != samples.end()) {
    EXPECT_LE(highest->rate, preset) << "sample " << highest - first << " after the preset\n" << host_result;
  }
  for (auto it = first; it != samples.end(); ++it) {
    if (it->loss > 0.02) ++lossy;
    if (it->delayed) {
      delayed_at_floor += it->rate <= kFloor;
      continue;
    }
    ++undelayed;
    undelayed_at_floor += it->rate <= kFloor;
  }
  const auto after = static_cast<std::size_t>(samples.end() - first);
  std::cout << "samples after the preset: " << after << ", with loss above 2 %: " << lossy
            << "; counted as delayed: " << after - undelayed << " (" << delayed_at_floor
            << " at the floor); not: " << undelayed << " (" << undelayed_at_floor << " at the floor); frames "
            << rates.end() - reseeded << " (viewer decoded " << field(viewer_result, "frames") << ")\n";
  if (undelayed < kLeastUndelayedSamples) {
    GTEST_SKIP() << "the floor is not judged: " << undelayed
                 << " samples without delay are too few, the machine's round trips kept rising";
  }
  // Cuts for delay are the controller's answer to a busy machine; without
  // them the rate must keep coming off the floor.
  EXPECT_LE(static_cast<double>(undelayed_at_floor), kMostUndelayedAtTheFloor * static_cast<double>(undelayed))
      << "stuck at the floor without delay\n"
      << host_result;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, NatSession,
    ::testing::Values(
        // The link carries more than the preset asks for.
        Scenario{"LossyDirectSpeed", kPunchDirect, kLossy, 1},
        // Less than the preset: the controller lives below it.
        Scenario{"NarrowLossyDirectQuality", kPunchDirect, kNarrowLossy, 3},
        Scenario{"DelayedLossyDirectQuality", kPunchDirect, kDelayedLossy, 3},
        Scenario{"DelayedLossyRelaySpeed", kHostNatRelay, kDelayedLossy, 1}),
    scenario_name);

}  // namespace
}  // namespace zelk::nat_testing
