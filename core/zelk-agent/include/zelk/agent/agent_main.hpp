#pragma once
// The program's entry: parses the command line, runs its one subcommand and
// returns the exit status (0 done, 1 failed with "Error: ..." on standard
// error, 2 refused command line; help and version 0).

namespace zelk::agent {

int agent_main(int argc, char** argv);

}  // namespace zelk::agent
