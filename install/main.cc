// install: puts files into place through a temporary file and one rename.
#include <sysexits.h>

#include <cstdio>

#include "install/options.h"
#include "platform/err.h"

int main(int argc, char** argv) {
  set_program_name(argv[0]);
  install_settings state;
  const int status = install_main(state, argc, argv);
  // Verbose lines that could not be written must not end in success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) err(EX_OSERR, "stdout");
  return status;
}
