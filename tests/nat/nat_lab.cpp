#include "nat_lab.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace zelk::nat_testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "zelknat-";

// The delay line's TUN device in an impaired PC, the routing table that sends
// what the PC receives into it, and the mark that picks those packets.
constexpr const char* kDelayDevice = "delay0";
constexpr const char* kDelayTable = "100";
constexpr const char* kDelayMark = "100";
// Longer than any NAT test may run (their timeout is 240 s): a delay line
// ends by itself even if nothing stops it.
constexpr auto kDelayLineLifetime = 600s;

struct Ran {
  int status = -1;
  std::string output;  // stdout and stderr together
};

Ran run_command(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execvp(argp[0], argp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Ran ran;
  if (pid < 0) {
    ::close(out[0]);
    return ran;
  }
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = status;
  return ran;
}

bool succeeded(const Ran& r) { return r.status >= 0 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The pid in "zelknat-<pid>-..." when the name has that form.
std::optional<pid_t> owner_of(const std::string& name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const auto rest = name.substr(kPrefix.size());
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos) return std::nullopt;
  pid_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Deletes the namespaces of earlier test processes that died without
// cleaning up, after ending what still runs in them (a delay line would keep
// its namespace and device alive); another running test process keeps its own.
void remove_stale_labs() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    const auto owner = owner_of(name);
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::istringstream pids(run_command({"ip", "netns", "pids", name}).output);
    for (pid_t pid = 0; pids >> pid;) {
      if (pid > 1) ::kill(pid, SIGKILL);
    }
    run_command({"ip", "netns", "delete", name});
  }
}

// /proc/sys/net shows the settings of the reader's own namespace; `key` is a
// path below /proc/sys/net.
void set_sysctl(const std::string& ns, const std::string& key, const std::string& value) {
  NatLab::run({"ip", "netns", "exec", ns, "sh", "-c", "echo " + value + " > /proc/sys/net/" + key});
}

void enable_forwarding(const std::string& ns) { set_sysctl(ns, "ipv4/ip_forward", "1"); }

std::string site_ip(int site, int host) { return "198.18." + std::to_string(site) + "." + std::to_string(host); }
std::string lan_ip(int site, int host) { return "198.19." + std::to_string(site) + "." + std::to_string(host); }

// Runs `steps` in a throwaway namespace holding a veth pair p0/p1 and deletes
// it again; why a step failed, or nullopt. Tells whether this machine (a
// container may forbid much) can do what a lab needs.
std::optional<std::string> probe(const std::vector<std::vector<std::string>>& steps) {
  const std::string ns = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
  std::vector<std::vector<std::string>> all = {
      {"ip", "netns", "add", ns},
      {"ip", "-n", ns, "link", "add", "p0", "type", "veth", "peer", "name", "p1"},
  };
  for (const auto& step : steps) {
    all.push_back({"ip", "netns", "exec", ns});
    all.back().insert(all.back().end(), step.begin(), step.end());
  }
  std::optional<std::string> why;
  for (const auto& step : all) {
    const Ran r = run_command(step);
    if (!succeeded(r)) {
      why = "`" + joined(step) + "`: " + r.output;
      break;
    }
  }
  run_command({"ip", "netns", "delete", ns});
  return why;
}

bool installed(const char* tool) { return succeeded(run_command({"sh", "-c", std::string("command -v ") + tool})); }

// The queue discipline for what the PC sends, as tc arguments after "root".
std::vector<std::string> qdisc_args(const Impairment& im) {
  if (im.delay.count() > 0) return {"netem", "delay", std::to_string(im.delay.count()) + "ms"};
  if (im.rate_kbit > 0) return {"tbf", "rate", std::to_string(im.rate_kbit) + "kbit", "burst", "32kb", "latency", "60ms"};
  return {};
}

// Why the queue discipline for `im` cannot be used here; nullopt when it can.
std::optional<std::string> qdisc_missing(const Impairment& im) {
  const auto qdisc = qdisc_args(im);
  if (!installed("tc")) return "`tc` (iproute2) is not installed";
  std::vector<std::string> add = {"tc", "qdisc", "add", "dev", "p0", "root"};
  add.insert(add.end(), qdisc.begin(), qdisc.end());
  if (auto why = probe({add})) return "the " + qdisc.front() + " queue discipline is not available here (" + *why + ")";
  return std::nullopt;
}

// Whether netem delays here; asked once, as impair() needs to know each time.
const std::optional<std::string>& netem_missing() {
  static const std::optional<std::string> why = qdisc_missing({.delay = 1ms});
  return why;
}

// Why a delay line cannot work here (no TUN devices or no policy routing); nullopt when it can.
std::optional<std::string> delay_line_missing() {
  if (::access(ZELK_DELAY_LINE_BIN, X_OK) != 0) return std::string("`") + ZELK_DELAY_LINE_BIN + "` is not built";
  if (auto why = probe({{"ip", "tuntap", "add", "dev", "probe0", "mode", "tun"},
                        {"ip", "rule", "add", "fwmark", kDelayMark, "lookup", kDelayTable}})) {
    return "no TUN device with policy routing (" + *why + ")";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> NatLab::unavailable() {
  if (::geteuid() != 0) return "the NAT tests need root (network namespaces); run them as root to include them";
  for (const char* tool : {"ip", "nft"}) {
    if (!installed(tool)) return std::string("the NAT tests need `") + tool + "`, which is not installed";
  }
  const auto why = probe({{"nft",
                           "add table ip probe; add chain ip probe post { type nat hook postrouting priority srcnat; }; "
                           "add rule ip probe post oifname \"p0\" masquerade random"}});
  if (why) return "network namespaces with NAT are not available here (" + *why + ")";
  return std::nullopt;
}

std::optional<std::string> NatLab::cannot_apply(const Impairment& im) {
  if (im.delay.count() > 0 && im.rate_kbit > 0) return "a delay and a bottleneck together are not supported";
  if (im.delay.count() > 0) {
    if (!netem_missing()) return std::nullopt;
    if (auto why = delay_line_missing()) return "no delay works here: " + *netem_missing() + "; " + *why;
    return std::nullopt;
  }
  if (im.rate_kbit > 0) return qdisc_missing(im);
  return std::nullopt;
}

std::string NatLab::run(const std::vector<std::string>& argv) {
  const Ran r = run_command(argv);
  if (!succeeded(r)) throw std::runtime_error("`" + joined(argv) + "` failed: " + r.output);
  return r.output;
}

NatLab::NatLab() : prefix_(std::string(kPrefix) + std::to_string(::getpid()) + "-") {
  remove_stale_labs();
  try {
    router_ = add_namespace("router");
    server_ = add_namespace("server");
    enable_forwarding(router_);
    run({"ip", "-n", router_, "link", "add", "srv", "type", "veth", "peer", "name", "eth0", "netns", server_});
    run({"ip", "-n", router_, "addr", "add", site_ip(0, 1) + "/24", "dev", "srv"});
    run({"ip", "-n", server_, "addr", "add", std::string(kServerIp) + "/24", "dev", "eth0"});
    run({"ip", "-n", router_, "link", "set", "srv", "up"});
    run({"ip", "-n", server_, "link", "set", "eth0", "up"});
    run({"ip", "-n", server_, "route", "add", "default", "via", site_ip(0, 1)});
  } catch (...) {
    for (const auto& ns : namespaces_) run_command({"ip", "netns", "delete", ns});
    throw;
  }
}

NatLab::~NatLab() {
  delay_lines_.clear();  // each holds its namespace while it runs
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run_command({"ip", "netns", "delete", *it});
}

std::string NatLab::add_namespace(const std::string& name) {
  const std::string full = prefix_ + name;
  run({"ip", "netns", "add", full});
  namespaces_.push_back(full);
  run({"ip", "-n", full, "link", "set", "lo", "up"});
  return full;
}

Site NatLab::add_site(int number, Mapping mapping) {
  if (number < 1 || number > 200) throw std::invalid_argument("site number out of range");
  Site site{number, add_namespace("nat" + std::to_string(number)), site_ip(number, 2)};
  const std::string up = "site" + std::to_string(number);
  run({"ip", "-n", router_, "link", "add", up, "type", "veth", "peer", "name", "wan", "netns", site.nat});
  run({"ip", "-n", router_, "addr", "add", site_ip(number, 1) + "/24", "dev", up});
  run({"ip", "-n", site.nat, "addr", "add", site.public_ip + "/24", "dev", "wan"});
  run({"ip", "-n", router_, "link", "set", up, "up"});
  run({"ip", "-n", site.nat, "link", "set", "wan", "up"});
  run({"ip", "-n", site.nat, "route", "add", "default", "via", site_ip(number, 1)});
  run({"ip", "-n", site.nat, "link", "add", "lan", "type", "bridge"});
  run({"ip", "-n", site.nat, "addr", "add", lan_ip(number, 1) + "/24", "dev", "lan"});
  run({"ip", "-n", site.nat, "link", "set", "lan", "up"});
  enable_forwarding(site.nat);
  // `random` gives each new flow a port from a keyed hash that covers the
  // destination, so the server and the peer see different ports.
  const std::string rule = std::string("oifname \"wan\" masquerade") + (mapping == Mapping::PerDestination ? " random" : "");
  run({"ip", "netns", "exec", site.nat, "nft",
       "add table ip nat; add chain ip nat postrouting { type nat hook postrouting priority srcnat; }; "
       "add rule ip nat postrouting " + rule});
  return site;
}

std::string NatLab::add_pc(const Site& site, int host) {
  if (host < 2 || host > 254) throw std::invalid_argument("host number out of range");
  const std::string pc = add_namespace("pc" + std::to_string(site.number) + "-" + std::to_string(host));
  const std::string port = "port" + std::to_string(host);
  run({"ip", "-n", site.nat, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", pc});
  run({"ip", "-n", site.nat, "link", "set", port, "master", "lan"});
  run({"ip", "-n", site.nat, "link", "set", port, "up"});
  run({"ip", "-n", pc, "addr", "add", lan_ip(site.number, host) + "/24", "dev", "eth0"});
  run({"ip", "-n", pc, "link", "set", "eth0", "up"});
  run({"ip", "-n", pc, "route", "add", "default", "via", lan_ip(site.number, 1)});
  return pc;
}

void NatLab::impair(const std::string& pc, const Impairment& im) {
  if (im.delay.count() > 0 && im.rate_kbit > 0) throw std::invalid_argument("a delay and a bottleneck together");
  if (im.delay.count() > 0 && netem_missing()) {
    add_delay_line(pc, im.delay);
  } else if (const auto qdisc = qdisc_args(im); !qdisc.empty()) {
    std::vector<std::string> add = {"ip", "netns", "exec", pc, "tc", "qdisc", "add", "dev", "eth0", "root"};
    add.insert(add.end(), qdisc.begin(), qdisc.end());
    run(add);
  }
  if (im.loss_percent > 0) {
    // In ten-thousandths: 2.5 % drops numbers below 250 of 0..9999.
    const auto below = std::to_string(static_cast<int>(im.loss_percent * 100 + 0.5));
    run({"ip", "netns", "exec", pc, "nft",
         "add table ip impair; add chain ip impair in { type filter hook input priority 0; }; "
         "add rule ip impair in meta l4proto udp numgen random mod 10000 < " + below + " drop"});
  }
}

// The IP packets that reach the PC on eth0 are marked and routed into the
// delay line's TUN device by a rule ahead of the local table; written back,
// they arrive on the device unmarked and are delivered. A rule on the input
// device instead would also catch the route lookup of an ARP request for the
// PC's address, which then goes unanswered, and the NAT loses the PC once its
// neighbour entry needs confirming.
void NatLab::add_delay_line(const std::string& pc, std::chrono::milliseconds delay) {
  // Into the device is forwarding; a connected UDP socket's early demux would
  // claim the packet before routing, and forwarding drops such packets; no
  // route leads back out of the device, which a reverse path filter rejects.
  enable_forwarding(pc);
  set_sysctl(pc, "ipv4/ip_early_demux", "0");
  set_sysctl(pc, "ipv4/conf/all/rp_filter", "0");
  set_sysctl(pc, "ipv4/conf/default/rp_filter", "0");
  const std::vector<std::string> argv = {ZELK_DELAY_LINE_BIN, "--device", kDelayDevice, "--delay-ms",
                                         std::to_string(delay.count()), "--for",
                                         std::to_string(kDelayLineLifetime.count())};
  auto& line = *delay_lines_.emplace_back(std::make_unique<NsProcess>(pc, argv, ""));
  if (!line.line_starting("ready ", 10s)) throw std::runtime_error("the delay line in " + pc + " did not start");
  run({"ip", "-n", pc, "link", "set", kDelayDevice, "up"});
  run({"ip", "-n", pc, "route", "add", "default", "dev", kDelayDevice, "table", kDelayTable});
  // Should the line die, its device and route go with it: the link then
  // breaks instead of quietly losing its delay.
  run({"ip", "-n", pc, "route", "add", "blackhole", "default", "metric", "1000", "table", kDelayTable});
  run({"ip", "-n", pc, "rule", "add", "pref", "100", "lookup", "local"});
  run({"ip", "-n", pc, "rule", "del", "pref", "0", "lookup", "local"});
  run({"ip", "netns", "exec", pc, "nft",
       std::string("add table ip delay; add chain ip delay pre { type filter hook prerouting priority mangle; }; "
                   "add rule ip delay pre iifname \"eth0\" meta mark set ") + kDelayMark});
  run({"ip", "-n", pc, "rule", "add", "pref", "10", "fwmark", kDelayMark, "lookup", kDelayTable});
}

}  // namespace zelk::nat_testing
