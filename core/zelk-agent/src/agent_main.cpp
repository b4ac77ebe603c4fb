#include "zelk/agent/agent_main.hpp"

#include <cstdio>
#include <string_view>

namespace zelk::agent {

int agent_main(int argc, char** /*argv*/) {
  if (argc < 2) {
    std::fputs("usage: zelk-agent <run|host>\n", stderr);
    return 2;
  }
  std::fputs("unknown command\n", stderr);
  return 2;
}

}  // namespace zelk::agent
