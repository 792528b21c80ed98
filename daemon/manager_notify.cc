#include "daemon/manager_notify.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/exit_status.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/nowait_write.h"

namespace {

constexpr const char* NOTIFY_VARIABLE = "NOTIFY_SOCKET";

// Room for the longest message: the status line with an error text in it.
constexpr size_t MESSAGE_SIZE = 512;

// Sends one message, if there is a socket.  The first failure is reported;
// a manager that does not listen must not fill the supervisor's standard
// error with one report per start.
void send_message(manager_link* manager, const char* text) {
  if (manager->socket.fd.get() < 0) return;
  if (notify_socket_send(manager->socket, text, strlen(text)) == 0) return;
  if (manager->send_failed) return;
  manager->send_failed = true;
  report::try_warn("%s: send", NOTIFY_VARIABLE);
}

// The descriptor of --ready-fd: open, not a standard stream, and kept from
// the command.
void take_readiness_fd(daemon_state* state) {
  int fd = state->options.readiness_fd;
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFD);
  if (flags == -1) report::errx(exit_status::usage, "--ready-fd: %d is not an open descriptor", fd);
  if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) report::err(exit_status::failure, "fcntl");
  state->manager.readiness_fd = fd;
}

// s6's convention: one newline, then the descriptor is closed.
void tell_readiness_fd(manager_link* manager) {
  int fd = manager->readiness_fd;
  if (fd < 0) return;
  if (write_nowait(fd, nowait_kind_of(fd), "\n", 1) != 1) report::try_warn("--ready-fd: write");
  close_if_open(manager->readiness_fd);
}

// How the last start ended, as a person reads it.
void describe_end(const child_process& child, char* text, size_t size) {
  if (child.fork_error != 0) {
    std::snprintf(text, size, "fork: %s", error_text(child.fork_error));
    return;
  }
  if (child.last_signal == 0) {
    std::snprintf(text, size, "exited %d", child.last_status);
    return;
  }
  const char* name = sigabbrev_np(child.last_signal);
  if (name != nullptr) {
    std::snprintf(text, size, "killed by SIG%s", name);
  } else {
    std::snprintf(text, size, "killed by signal %d", child.last_signal);
  }
}

}  // namespace

void manager_notify_open(daemon_state* state) {
  if (!state->options.supervise) return;
  take_readiness_fd(state);
  const char* name = getenv(NOTIFY_VARIABLE);
  if (name == nullptr || name[0] == '\0') return;
  if (notify_socket_open(name, &state->manager.socket) == -1)
    report::warn("%s=%s", NOTIFY_VARIABLE, name);
  // After the open: `name` points into the environment.
  if (!state->options.keep_notify_socket && unsetenv(NOTIFY_VARIABLE) != 0)
    report::err(exit_status::failure, "unsetenv");
}

void manager_notify_started(daemon_state* state) {
  char text[MESSAGE_SIZE];
  int pid = static_cast<int>(state->child.pid);
  manager_link& manager = state->manager;
  if (!manager.told_started) {
    manager.told_started = true;
    tell_readiness_fd(&manager);
    // A command that speaks the protocol itself tells its own readiness.
    if (state->options.keep_notify_socket) {
      std::snprintf(text, sizeof text, "STATUS=running as pid %d", pid);
    } else {
      std::snprintf(text, sizeof text, "READY=1\nMAINPID=%d\nSTATUS=running as pid %d",
                    static_cast<int>(state->supervisor_pid), pid);
    }
  } else {
    std::snprintf(text, sizeof text, "STATUS=running as pid %d, restarts: %d", pid,
                  state->restart.restarts);
  }
  send_message(&manager, text);
}

void manager_notify_restarting(daemon_state* state, int delay_secs) {
  if (state->manager.socket.fd.get() < 0) return;
  char end[MESSAGE_SIZE / 2];
  describe_end(state->child, end, sizeof end);
  char text[MESSAGE_SIZE];
  std::snprintf(text, sizeof text, "STATUS=restarting in %d s after \"%s\", restarts: %d",
                delay_secs, end, state->restart.restarts);
  send_message(&state->manager, text);
}

void manager_notify_stopping(daemon_state* state) {
  send_message(&state->manager, "STOPPING=1\nSTATUS=stopping");
}
