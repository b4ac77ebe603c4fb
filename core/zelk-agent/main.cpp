// zelk-agent: the unattended agent. Every subcommand, the service and the
// session host among them, is parsed and dispatched by agent_main.
#include "zelk/agent/agent_main.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Before any thread starts: glibc's malloc would keep an arena for each
  // thread that allocates (up to eight per core), each holding the memory its
  // thread freed. Two serve the engine's and the encoder's threads as fast,
  // and a session's memory goes back to far fewer places.
  mallopt(M_ARENA_MAX, 2);
#endif
  return zelk::agent::agent_main(argc, argv);
}
