// zelk-agent: the unattended agent. This entry runs the two long-running
// roles; the administrative subcommands are dispatched here as well once
// they exist.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "zelk/agent/agent_main.hpp"

int main(int argc, char** argv) {
  return zelk::agent::agent_main(argc, argv);
}
