#include <string>
#include <vector>

#include "cmd/orv-monitoring-agent/agent.hpp"

// Before every static initialiser of the program, so nothing can open a
// file while a standard descriptor is still closed.
[[gnu::constructor(101)]] static void prepareEarly() { orv::agent::prepareProcess(); }

int main(int argc, char** argv) { return orv::agent::run(std::vector<std::string>(argv, argv + argc)); }
