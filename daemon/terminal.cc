#include "daemon/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "daemon/exit_status.h"
#include "platform/err.h"

void terminal_open(daemon_state* state) {
  const daemon_options& options = state->options;
  if (!options.foreground || !options.stop_group) return;
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // No controlling terminal: nothing to hand over.
  if (fd == -1) return;
  // A background job keeps out of the terminal's way, as it did before.
  if (tcgetpgrp(fd) != getpgrp()) {
    close(fd);
    return;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGTTOU, &ignore, &state->startup.actions[SIGTTOU]) != 0)
    report::err(exit_status::failure, "sigaction");
  sigaddset(&state->startup.changed, SIGTTOU);
  state->terminal_fd = fd;
}

int terminal_give(const daemon_state& state, pid_t group) {
  if (state.terminal_fd < 0) return 0;
  return tcsetpgrp(state.terminal_fd, group);
}

void terminal_follow_stop(daemon_state* state, int signo) {
  if (state->terminal_fd < 0 || state->child.pid <= 0) return;
  if (signo != SIGTSTP && signo != SIGTTIN && signo != SIGTTOU) return;
  terminal_take_back(state);
  // The stop comes before kill returns; the rest waits for the SIGCONT.
  if (kill(getpid(), SIGSTOP) != 0) report::try_warn("kill");
  if (tcgetpgrp(state->terminal_fd) == getpgrp() && terminal_give(*state, state->child.pid) != 0)
    report::try_warn("tcsetpgrp");
  if (kill(-state->child.pid, SIGCONT) != 0) report::try_warn("kill");
}

void terminal_take_back(daemon_state* state) {
  if (state->terminal_fd < 0) return;
  pid_t own = getpgrp();
  if (tcgetpgrp(state->terminal_fd) == own) return;
  if (tcsetpgrp(state->terminal_fd, own) != 0) report::try_warn("tcsetpgrp");
}
