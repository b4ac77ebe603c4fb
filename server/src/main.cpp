// zelk-rendezvous: the rendezvous and relay server. Prints one line with the
// bound addresses once it serves, then runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>

#include "command_line.hpp"
#include "server.hpp"
#include "socket_address.hpp"
#include "zelk/base/log.hpp"

int main(int argc, char** argv) {
  using namespace zelk::rendezvous;
  // A failed parse carries the text to print and the exit code. Code 0 is not a failure, so its
  // text goes to stdout and the process exits successfully.
  auto config = parse_command_line(argc, argv);
  if (!config) {
    std::fputs(config.error().text.c_str(), config.error().code == 0 ? stdout : stderr);
    return config.error().code;
  }
  if (config->log_filter) zelk::log::set_filter(*config->log_filter);

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = Server::start(*config);
  if (!server) {
    std::fprintf(stderr, "zelk-rendezvous: error: %s\n", server.error().message().c_str());
    return 1;
  }
  // The relay address is optional: with no relay bound, both relay fields print as off instead of
  // an address.
  const std::string rv = format_socket_address((*server)->rendezvous_address());
  const auto relay_addr = (*server)->relay_address();
  const std::string relay = relay_addr ? format_socket_address(*relay_addr) : "off";
  std::printf("zelk-rendezvous listening rendezvous=%s relay=%s relay_public=%s\n", rv.c_str(), relay.c_str(),
              relay_addr ? (*server)->relay_public().c_str() : "off");
  // Flushed at once because stdout to a pipe is block-buffered, so a process reading the listening
  // line would otherwise not see it.
  std::fflush(stdout);
  zelk::log::info("zelk_rendezvous::server", "listening",
                  {zelk::log::kv("rendezvous", rv), zelk::log::kv("relay", relay),
                   zelk::log::kv("data", config->data_dir.string())});

  int sig = 0;
  // Blocks until one of the two masked signals arrives. sig tells which one, only for the log,
  // before the server stops.
  sigwait(&stop_signals, &sig);
  zelk::log::info("zelk_rendezvous::server", "stopping", {zelk::log::kv("signal", sig == SIGINT ? "SIGINT" : "SIGTERM")});
  (*server)->stop();
  return 0;
}
