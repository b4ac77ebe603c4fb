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
// on in the router and the NATs only. Namespace names carry the test
// process's pid; the lab deletes its namespaces when it goes, and a new lab
// first deletes those left by test processes that no longer run.
//
// THREADING: use a NatLab from one thread.

#include <optional>
#include <string>
#include <vector>

namespace zelk::nat_testing {

// How a site's NAT picks the public port of a new flow.
enum class Mapping {
  // The PC's own port where free, whatever the destination: hole punching works.
  Preserving,
  // A port of its own for each destination: only the relay gets through.
  PerDestination,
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

  // Runs a command (no shell) and returns its output; throws when it fails.
  static std::string run(const std::vector<std::string>& argv);

 private:
  std::string add_namespace(const std::string& name);

  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::string router_;
  std::string server_;
};

}  // namespace zelk::nat_testing
