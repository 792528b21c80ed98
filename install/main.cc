// install: puts files into place through a temporary file and one rename.
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "install/options.h"
#include "platform/err.h"

namespace {

// A closed standard stream would hand its number to the next file opened,
// and a message or verbose line would then land in a source, log or new
// file.  The null device fills the gap.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd != fd) std::_Exit(EX_OSERR);  // nowhere to report it
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_streams();
  report::set_program_name(argc > 0 && argv[0] != nullptr ? argv[0] : "install");
  // getopt's own diagnostics name argv[0]: the last component, like ours.
  if (argc > 0) argv[0] = const_cast<char*>(report::program_name().data());
  install_settings state;
  const int status = install_main(state, argc, argv);
  // Verbose lines that could not be written must not end in success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) report::err(EX_OSERR, "stdout");
  return status;
}
