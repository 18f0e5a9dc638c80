#include <string>
#include <vector>

#include "cmd/orv-monitoring-agent/agent.hpp"

int main(int argc, char** argv) { return orv::agent::run(std::vector<std::string>(argv, argv + argc)); }
