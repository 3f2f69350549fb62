// pyrlen-sim: a virtual Pyrlen controller on the ALSA sequencer or JACK.
#include <iostream>

#include "sim/options.h"
#include "sim/program.h"

int main(int argc, char** argv) {
  auto parsed = pyrlen::sim::ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_status;
  return pyrlen::sim::RunProgram(*parsed.options);
}
