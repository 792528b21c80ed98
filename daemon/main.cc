// The daemon supervisor: runs one command detached from the terminal and,
// when asked to, supervises it: relays its output line by line, keeps
// pidfiles, forwards SIGTERM, reopens the output file on SIGHUP and restarts
// the command after a delay.
#include "daemon/launch.h"
#include "platform/err.h"
#include "platform/proctitle.h"

int main(int argc, char** argv) {
  // Before anything keeps a pointer into argv or environ: the process title
  // is later written over their original strings.
  proctitle_init(argc, argv);
  report::set_program_name(argc > 0 && argv[0] != nullptr ? argv[0] : "daemon");
  // getopt's own diagnostics name argv[0]: the last component, like ours.
  if (argc > 0) argv[0] = const_cast<char*>(report::program_name().data());
  return daemon_main(argc, argv);
}
