#pragma once
// A small internet built from network namespaces for the NAT tests: a plain
// router, the server's machine beside it, and sites that each sit behind
// their own NAT (nftables masquerade) on a link of the router, with PCs on the
// site's LAN (a bridge in the NAT's namespace).
//
//   router  198.18.0.1 ─── server 198.18.0.2
//           198.18.N.1 ─── site N's NAT 198.18.N.2 (public) │ 198.19.N.1 (LAN)
//                                                           └── PC 198.19.N.H
//
// Every address lies in 198.18.0.0/15, and nothing is connected to the
// machine's own network: the namespaces only reach each other. Forwarding is
// on in the router and the NATs only (and in a PC with a delay line, for the
// line's sake). Namespace names carry the test process's pid; the lab deletes
// its namespaces when it goes, and a new lab first deletes those left by test
// processes that no longer run, ending whatever still runs in them.
//
// A PC's link can be made worse: a bottleneck with a short queue (tc tbf) on
// what the PC sends; random loss (an nftables rule) on what it receives, where
// the sender cannot tell a drop from a loss on the way; and a delay, tc
// netem's on what the PC sends or, where the kernel has no netem, a delay
// line's on what it receives (zelk-delay-line: a TUN device in the PC's
// namespace that the PC's incoming packets are routed through), which stops
// with the lab. Impairing both PCs of a peer link affects both of its
// directions, each once.
//
// THREADING: use a NatLab from one thread; it starts delay lines as child
// processes that stop with it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns_process.hpp"

namespace zelk::nat_testing {

// How a site's NAT picks the public port of a new flow.
enum class Mapping {
  // The PC's own port where free, whatever the destination: hole punching works.
  Preserving,
  // A port of its own for each destination: only the relay gets through.
  PerDestination,
};

// What a PC's link does to its packets.
struct Impairment {
  std::chrono::milliseconds delay{0};  // added to every packet sent (netem) or received (delay line)
  double loss_percent = 0;             // UDP packets received that are dropped at random
  int rate_kbit = 0;                   // a bottleneck for what is sent; 0: none (not with a delay)
};

struct Site {
  int number = 0;
  std::string nat;        // the NAT's namespace
  std::string public_ip;  // the NAT's address on the router's side
};

class NatLab {
 public:
  static constexpr const char* kServerIp = "198.18.0.2";

  // Why no lab can be built here (not root, `ip` or `nft` missing, no network
  // namespaces or NAT support); nullopt when one can.
  static std::optional<std::string> unavailable();
  // Why `impairment` cannot be applied here (`tc` or the tbf queue discipline
  // missing; for a delay, neither netem nor TUN devices with policy routing);
  // nullopt when it can.
  static std::optional<std::string> cannot_apply(const Impairment& impairment);

  // Builds the router and the server's namespace. Throws std::runtime_error
  // with the failing command and its output.
  NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;
  ~NatLab();

  const std::string& server() const { return server_; }
  // Site `number` (1-200) behind a NAT with `mapping`.
  Site add_site(int number, Mapping mapping);
  // A PC on the site's LAN at 198.19.<site>.<host> (host 2-254); returns its namespace.
  std::string add_pc(const Site& site, int host);
  // Applies `impairment` to the link of the PC `pc` (a namespace from add_pc).
  void impair(const std::string& pc, const Impairment& impairment);

  // Runs a command (no shell) and returns its output; throws when it fails.
  static std::string run(const std::vector<std::string>& argv);

 private:
  std::string add_namespace(const std::string& name);
  void add_delay_line(const std::string& pc, std::chrono::milliseconds delay);

  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::string router_;
  std::string server_;
  std::vector<std::unique_ptr<NsProcess>> delay_lines_;
};

}  // namespace zelk::nat_testing
