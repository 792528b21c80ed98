// The installer's flow: options, their resolution, then the choice of what
// each operand becomes.
#include "install/driver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "install/directory.h"
#include "install/exit_status.h"
#include "install/install_file.h"
#include "install/links.h"
#include "install/live_set.h"
#include "install/options.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/owners.h"

namespace {

// What the target named on the command line must be.
enum class target_form {
  either,     // one source: a directory to install into, or the file to make
  directory,  // several sources, or -t
  file,       // --no-target-directory: the file to make, never a directory's entry
};

// The checks of a lone source against the target it is to become.
void install_as_target(const install_settings& state, const char* source, const char* target,
                       const struct stat& target_status) {
  if (state.link_flags != 0) {
    install_file(state, source, {.path = target});
    return;
  }
  struct stat source_status;
  if (stat(source, &source_status) != 0) report::err(STATUS_SYSTEM, "%s", source);
  // A symbolic link is replaced whatever it leads to (a FIFO, /dev/null);
  // only a target that itself is something else is refused.
  struct stat link_status;
  if (!S_ISREG(target_status.st_mode) &&
      (lstat(target, &link_status) != 0 || !S_ISLNK(link_status.st_mode)))
    report::errc(STATUS_CANT_CREATE, EFTYPE, "%s", target);
  if (source_status.st_dev == target_status.st_dev &&
      source_status.st_ino == target_status.st_ino) {
    report::errx(STATUS_USAGE, "%s and %s are the same file", source, target);
  }
  // The status found here is the install's own look at a regular source.
  install_file(state, source, {.path = target},
               S_ISREG(source_status.st_mode) ? &source_status : nullptr);
}

// Installs the sources into the target or, for one source, as the target.
void install_to_target(const install_settings& state, const char* target, char** sources,
                       int source_count, target_form form) {
  struct stat target_status;
  if (stat(target, &target_status) != 0) {
    if (form != target_form::directory) {
      install_file(state, sources[0], {.path = target});
      return;
    }
    report::warnx("target directory `%s' does not exist", target);
    show_usage();
  }

  if (S_ISDIR(target_status.st_mode)) {
    if (form == target_form::file || (state.link_flags & LINK_SYMBOLIC) != 0) {
      struct stat link_status;
      if (lstat(target, &link_status) != 0) report::err(STATUS_SYSTEM, "%s vanished", target);
      if (S_ISLNK(link_status.st_mode)) {
        // A symbolic link to a directory is itself the target of a new link.
        if (form == target_form::directory) report::errc(STATUS_CANT_CREATE, ENOTDIR, "%s", target);
        install_file(state, sources[0], {.path = target});
        return;
      }
      if (form == target_form::file)
        report::errx(STATUS_CANT_CREATE, "cannot overwrite directory `%s' with non-directory",
                     target);
    }
    // Opened once for all its sources; where it cannot be, each file
    // opens it and reports why.
    const unique_fd directory(open(target, O_PATH | O_DIRECTORY | O_CLOEXEC));
    install_files(state, sources, static_cast<std::size_t>(source_count), target, directory.get());
    return;
  }

  if (form == target_form::directory) {
    report::warnx("target `%s' is not a directory", target);
    show_usage();
  }
  install_as_target(state, sources[0], target, target_status);
}

// Hands every operand to install_directory or install_file.
void dispatch_operands(const install_state& state, int operand_count, char** operands) {
  const install_command_line& command_line = state.command_line;
  const install_settings& settings = state.settings;
  if (command_line.dir_mode) {
    for (int i = 0; i < operand_count; ++i) install_directory(settings, operands[i]);
    return;
  }
  if (command_line.target_directory != nullptr) {
    install_to_target(settings, command_line.target_directory, operands, operand_count,
                      target_form::directory);
    return;
  }
  target_form form = operand_count > 2 ? target_form::directory : target_form::either;
  if (command_line.no_target_directory) form = target_form::file;
  install_to_target(settings, operands[operand_count - 1], operands, operand_count - 1, form);
}

}  // namespace

int install_main(install_state& state, int argc, char** argv) {
  const int first_operand = read_options(state.command_line, argc, argv);
  const int operand_count = argc - first_operand;
  state.settings = resolve_settings(state.command_line, operand_count);
  catch_termination_signals();
  dispatch_operands(state, operand_count, argv + first_operand);
  return STATUS_SUCCESS;
}
