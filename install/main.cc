#include "install/options.h"
#include "platform/err.h"

int main(int argc, char** argv) {
  set_program_name(argv[0]);
  install_settings state;
  return install_main(state, argc, argv);
}
