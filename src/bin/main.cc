// quorvane-vusk: the whole cluster (metadata plane, data node, gateway) in
// one process. See boot/cli.h for the command line.
#include <string>
#include <vector>

#include "boot/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return quorvane::boot::run_cli(args);
}
