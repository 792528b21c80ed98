// install: puts files into place through a temporary file and one rename.
#include <cstdio>
#include <cstdlib>

#include "install/driver.h"
#include "install/exit_status.h"
#include "platform/err.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  if (open_missing_standard_streams() == -1) std::_Exit(STATUS_SYSTEM);  // nowhere to report it
  report::set_program_name(argc > 0 && argv[0] != nullptr ? argv[0] : "install");
  // getopt's own diagnostics name argv[0]: the last component, like ours.
  if (argc > 0) argv[0] = const_cast<char*>(report::program_name().data());
  install_state state;
  const int status = install_main(state, argc, argv);
  // Verbose lines that could not be written must not end in success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) report::err(STATUS_SYSTEM, "stdout");
  return status;
}
