// zelk-agent: the unattended agent. Every subcommand, the service and the
// session host among them, is parsed and dispatched by agent_main.
#include "zelk/agent/agent_main.hpp"

int main(int argc, char** argv) {
  return zelk::agent::agent_main(argc, argv);
}
