#pragma once
// The program's entry: picks the role from the command line ("run" for the
// service, "host" for the session host) and returns the exit status.

namespace zelk::agent {

int agent_main(int argc, char** argv);

}  // namespace zelk::agent
