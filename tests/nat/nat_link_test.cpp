// Peer links through real NATs: zelk-rendezvous beside a plain router, and
// two zelk-link-peer processes (a host and a viewer engine) behind NATs built
// in network namespaces. Each case builds a fresh lab, so no NAT state
// carries over from the one before.
//
// Needs root, `ip` and `nft`; skipped with the reason otherwise. The three
// processes' logs are printed when a case fails, and always with
// ZELK_NAT_TEST_LOGS set.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "nat_lab.hpp"
#include "ns_process.hpp"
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

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NatLink : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
  }
};

TEST_P(NatLink, LinksOnTheExpectedPathAndCarriesData) {
  const Case& c = GetParam();
  TempDir dir;
  NatLab lab;
  const Site host_site = lab.add_site(1, c.host_nat);
  const Site viewer_site = c.where == Where::OneLan ? host_site : lab.add_site(2, c.viewer_nat);
  const std::string host_ns = lab.add_pc(host_site, 2);
  const std::string viewer_ns = lab.add_pc(viewer_site, 3);
  const std::string host_lan_ip = "198.19." + std::to_string(host_site.number) + ".2";
  const std::string viewer_lan_ip = "198.19." + std::to_string(viewer_site.number) + ".3";
  for (const char* sub : {"server", "host/tmp", "viewer/tmp"}) std::filesystem::create_directories(dir.path() / sub);

  const std::string server_ip = NatLab::kServerIp;
  NsProcess server(lab.server(),
                   {ZELK_RENDEZVOUS_BIN, "--listen", server_ip + ":0", "--relay-listen", server_ip + ":0", "--data",
                    (dir.path() / "server").string()},
                   dir.path() / "server.log", kChildEnv);
  const auto listening = server.line_starting("zelk-rendezvous listening ", kStartLimit);
  ASSERT_TRUE(listening) << "the server did not start:\n" << server.log();
  const std::string rendezvous = field(*listening, "rendezvous");
  const std::string relay = field(*listening, "relay_public");
  // The relay is offered at the server's own address, which both sites reach.
  ASSERT_EQ(ip_of(relay), server_ip) << *listening;

  NsProcess host(host_ns, {ZELK_LINK_PEER_BIN, "host", "--rendezvous", rendezvous, "--data", (dir.path() / "host").string()},
                 dir.path() / "host.log", kChildEnv);
  const std::string registered = outcome(host, "registered ", kStartLimit);
  ASSERT_TRUE(registered.starts_with("registered ")) << registered << "\n" << host.log();
  const std::string host_id = registered.substr(std::string("registered ").size());

  NsProcess viewer(viewer_ns,
                   {ZELK_LINK_PEER_BIN, "viewer", "--rendezvous", rendezvous, "--data", (dir.path() / "viewer").string(),
                    "--target", host_id},
                   dir.path() / "viewer.log", kChildEnv);
  const std::string viewer_result = outcome(viewer, "linked ", kLinkLimit);
  const std::string host_result = outcome(host, "linked ", kLinkLimit);
  const auto viewer_exit = viewer.wait(10s);
  const auto host_exit = host.wait(10s);

  // Each side names the path and the address its connection runs to: the
  // host's NAT or LAN address for the viewer, the viewer's for the host, and
  // the relay for both when relayed.
  EXPECT_EQ(field(viewer_result, "path"), c.path) << viewer_result;
  EXPECT_EQ(field(host_result, "path"), c.path) << host_result;
  const std::string path = c.path;
  if (path == "direct") {
    EXPECT_EQ(ip_of(field(viewer_result, "remote")), host_site.public_ip) << viewer_result;
    EXPECT_EQ(ip_of(field(host_result, "remote")), viewer_site.public_ip) << host_result;
  } else if (path == "direct-lan") {
    EXPECT_EQ(ip_of(field(viewer_result, "remote")), host_lan_ip) << viewer_result;
    EXPECT_EQ(ip_of(field(host_result, "remote")), viewer_lan_ip) << host_result;
  } else {
    EXPECT_EQ(field(viewer_result, "remote"), relay) << viewer_result;
    EXPECT_EQ(field(host_result, "remote"), relay) << host_result;
  }
  auto exited_cleanly = [](const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  };
  EXPECT_TRUE(exited_cleanly(viewer_exit)) << "viewer status " << viewer_exit.value_or(-1);
  EXPECT_TRUE(exited_cleanly(host_exit)) << "host status " << host_exit.value_or(-1);

  if (HasFailure() || std::getenv("ZELK_NAT_TEST_LOGS")) {
    std::cerr << "---- server log\n" << server.log() << "---- host log\n" << host.log() << "---- viewer log\n"
              << viewer.log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NatLink,
    ::testing::Values(
        // Both NATs keep a flow's port whatever the destination: the host's
        // short-lived punches open its NAT, and the viewer's dial gets through.
        Case{"TwoNatsPunchDirect", Where::TwoSites, Mapping::Preserving, Mapping::Preserving, "direct"},
        // The port the server saw is not the one the peer would reach.
        Case{"HostNatPerDestinationRelay", Where::TwoSites, Mapping::PerDestination, Mapping::Preserving, "relay"},
        Case{"ViewerNatPerDestinationRelay", Where::TwoSites, Mapping::Preserving, Mapping::PerDestination, "relay"},
        // One public address: the viewer races the host's LAN addresses first.
        Case{"OneLanDirectLan", Where::OneLan, Mapping::Preserving, Mapping::Preserving, "direct-lan"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::nat_testing
