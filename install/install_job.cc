// Installing one file: the new contents go to a new file beside the target,
// which replaces the target with one rename; owner, group, mode and flags
// are applied through the descriptor of that same file, never by name, so
// a name swapped in the meantime cannot receive them.
#include "install/install_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "install/backup.h"
#include "install/copy.h"
#include "install/digest.h"
#include "install/exit_status.h"
#include "install/metadata_log.h"
#include "install/strip.h"
#include "install/verbose.h"
#include "platform/eftype.h"
#include "platform/err.h"

namespace {

// The target's name in the directory: the end of the source's path.
int name_in_directory(install_job& job) {
  const char* slash = std::strrchr(job.from_name, '/');
  const char* base = slash != nullptr ? slash + 1 : job.from_name;
  const std::size_t length = std::strlen(job.to_name);
  const char* separator = length > 0 && job.to_name[length - 1] == '/' ? "" : "/";
  const int built = std::snprintf(job.target_buffer, sizeof job.target_buffer, "%s%s%s",
                                  job.to_name, separator, base);
  // A cut name would install under a different name than the one asked.
  if (built < 0 || static_cast<std::size_t>(built) >= sizeof job.target_buffer)
    return failc(job.failure, STATUS_SYSTEM, ENAMETOOLONG, "%s%s%s", job.to_name, separator, base);
  job.to_name = job.target_buffer;
  return 0;
}

// The source's status and the target's name.
int name_target(install_job& job, const install_settings& state, bool into_directory) {
  job.null_source = !into_directory && std::strcmp(job.from_name, "/dev/null") == 0;
  if (!job.null_source) {
    if (state.link_flags == 0 && job.source_examined != nullptr) {
      job.source_status = *job.source_examined;
    } else if (state.link_flags == 0) {
      if (stat(job.from_name, &job.source_status) != 0)
        return fail(job.failure, STATUS_SYSTEM, "%s", job.from_name);
      if (!S_ISREG(job.source_status.st_mode))
        return failc(job.failure, STATUS_SYSTEM, EFTYPE, "%s", job.from_name);
    }
    if (into_directory && name_in_directory(job) != 0) return -1;
  }
  if (job.to_name[0] == '\0')
    return failx(job.failure, STATUS_USAGE, "destination cannot be an empty string");
  return 0;
}

int examine_target(const install_settings& state, install_job& job, int directory_fd) {
  // Links report a directory they cannot reach as the link they make.
  if (open_target_place(job.to_name, job.place, state.link_flags == 0, directory_fd) != 0)
    return fail(job.failure, STATUS_SYSTEM, "%s", job.to_name);
  job.target_existed =
      !job.target_found_missing &&
      fstatat(job.place.dir_fd, job.place.name, &job.target_status, AT_SYMLINK_NOFOLLOW) == 0;
  job.target_regular = job.target_existed && S_ISREG(job.target_status.st_mode);
  if (job.hold_old_target && job.target_regular)
    job.left_to_close[0].reset(
        openat(job.place.dir_fd, job.place.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return 0;
}

// The source as the file stat described: a name swapped for a FIFO since
// must not hang the run, and anything but a regular file is refused.
int open_source(install_job& job) {
  job_failure& failure = job.failure;
  if (job.target_existed && !job.target_regular && !S_ISLNK(job.target_status.st_mode))
    return failc(failure, STATUS_CANT_CREATE, EFTYPE, "%s", job.to_name);
  if (job.null_source) return 0;
  job.source.reset(open(job.from_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (job.source.get() < 0) return fail(failure, STATUS_SYSTEM, "%s", job.from_name);
  if (fstat_with_flags(job.source.get(), job.source_status, job.source_flags) != 0)
    return fail(failure, STATUS_SYSTEM, "%s", job.from_name);
  if (!S_ISREG(job.source_status.st_mode))
    return failc(failure, STATUS_SYSTEM, EFTYPE, "%s", job.from_name);
  // The target may be the source itself ("install f ." names ./f): a copy
  // of a file over itself would only change its mode.
  struct stat reached;
  if (job.target_existed && fstatat(job.place.dir_fd, job.place.name, &reached, 0) == 0 &&
      reached.st_dev == job.source_status.st_dev && reached.st_ino == job.source_status.st_ino)
    return failx(failure, STATUS_USAGE, "%s and %s are the same file", job.from_name, job.to_name);
  return 0;
}

// The group a new file in the target's directory gets: the directory's
// where that has the set-group-id bit, else the installer's.
gid_t new_file_group(const target_place& place) {
  struct stat parent;
  if (fstat(place.dir_fd, &parent) == 0 && (parent.st_mode & S_ISGID) != 0) return parent.st_gid;
  return getegid();
}

// Whether an equal target may stay: its owner is the one asked for or the
// installer, and its group the one asked for or the one a new file would
// get.  A file of anyone else could be rewritten in place by them after
// the install.
bool owned_as_installed(const install_settings& state, const install_job& job,
                        const struct stat& status) {
  const bool owner = status.st_uid == geteuid() || status.st_uid == state.uid;
  const bool group = status.st_gid == state.gid || status.st_gid == new_file_group(job.place);
  return owner && group;
}

// -C: compares the contents at new_fd (size new_size) with the target.
// Only a target with no other name stays in place: changing the owner or
// mode of a file that is also known elsewhere would change that file too,
// so an equal target with more links is replaced by a file with its times.
// Nor does one that belongs to someone else, who could rewrite the
// "installed" file in place: it is replaced by a new file.  1 when the
// target is kept (in job.kept_target), 0 when not, -1 on a failure.
int compare_with_target(const install_settings& state, install_job& job, int new_fd,
                        off_t new_size) {
  bool same = false;
  struct stat opened;
  unique_fd target(open_examined(job.place, job.target_status, &same, &opened));
  if (target.get() < 0) return fail(job.failure, STATUS_SYSTEM, "%s", job.to_name);
  bool equal = false;
  if (same && new_fd < 0) {
    equal = opened.st_size == 0;
  } else if (same) {
    const int differ =
        files_differ(state, {new_fd, static_cast<std::uint64_t>(new_size)},
                     {target.get(), static_cast<std::uint64_t>(opened.st_size)}, &job.digest_text);
    if (differ < 0) return failx(job.failure, STATUS_FAILURE, "Not enough memory");
    equal = differ == 0;
  }
  const bool owned = equal && owned_as_installed(state, job, opened);
  if (owned && opened.st_nlink == 1) {
    job.kept_target = std::move(target);
    job.kept = true;
    return 1;
  }
  if (owned) {
    // The times go with the unchanged contents; the other links keep the
    // old file.
    job.time_pair[0] = opened.st_atim;
    job.time_pair[1] = opened.st_mtim;
    job.times_applied = true;
  }
  return 0;
}

// -C without -s: the source against the target.
int keep_equal_target(const install_settings& state, install_job& job) {
  if (!job.target_regular || !state.do_compare || state.do_strip) return 0;
  return compare_with_target(state, job, job.source.get(), job.source_status.st_size);
}

// The copy the strip program strips in place, when it failed on the
// source; after a program that succeeded without output there was nothing
// to strip, and the copy stays as it is.
int strip_a_copy(const install_settings& state, install_job& job, bool then_strip) {
  // The failed program may have left something under the file's name.
  job.file.empty_strip_directory();
  const unique_fd copy(job.file.create_in_strip_directory());
  if (copy.get() < 0) return fail(job.failure, STATUS_SYSTEM, "%s", job.file.failure().c_str());
  if (!job.null_source) {
    const copy_request request{.from = {job.source.get(), job.from_name},
                               .to = {copy.get(), job.to_name},
                               .source = &job.source_status};
    if (copy_contents(state, request, job.failure) < 0) return -1;
  }
  if (then_strip &&
      strip_binary(job.file, state.strip_program, nullptr, job.failure) == strip_result::failed)
    return -1;
  return 0;
}

// -s: the strip program makes the new file in its directory, from the
// source, or, when it fails on the source, from a copy stripped in place.
int strip_new_file(const install_settings& state, install_job& job) {
  new_file& file = job.file;
  if (file.create_strip_directory(job.place) != 0) {
    if (!file.failure_has_error())
      return failx(job.failure, STATUS_SYSTEM, "%s", file.failure().c_str());
    return fail(job.failure, STATUS_SYSTEM, "%s", file.failure().c_str());
  }
  const strip_result result =
      job.null_source ? strip_result::source_refused
                      : strip_binary(file, state.strip_program, job.from_name, job.failure);
  if (result == strip_result::failed) return -1;
  if (result != strip_result::stripped &&
      strip_a_copy(state, job, result == strip_result::source_refused) != 0)
    return -1;
  const int stripped = open_stripped_file(file, job.to_name, job.failure);
  if (stripped < 0) return -1;
  file.adopt_stripped(unique_fd(stripped));
  if (state.safe_copy && fsync(file.fd()) != 0)
    return fail(job.failure, STATUS_SYSTEM, "fsync failed for %s", job.to_name);
  return 0;
}

// -s: stripped, then, with -C, compared with the target; 1 when the target
// stays.
int fill_stripped(const install_settings& state, install_job& job) {
  if (strip_new_file(state, job) != 0) return -1;
  if (job.target_regular && state.do_compare) {
    struct stat stripped;
    if (fstat(job.file.fd(), &stripped) != 0)
      return fail(job.failure, STATUS_SYSTEM, "%s", job.to_name);
    const int kept = compare_with_target(state, job, job.file.fd(), stripped.st_size);
    if (kept != 0) {
      job.file.discard();
      return kept;
    }
  }
  if (job.digest_text == nullptr) job.digest_text = digest_whole_descriptor(state, job.file.fd());
  return 0;
}

// The mode the new file gets, and the one it is made with: the same where
// nothing set afterwards would change it (an owner change drops set-id
// bits, so those come after the owner), else 0600 until it is set.
mode_t final_mode(const install_settings& state) {
  return state.unprivileged ? state.mode & 0777 : state.mode;
}

mode_t creation_mode(const install_settings& state) {
  const bool owner_changes = !state.unprivileged && (state.uid != static_cast<uid_t>(-1) ||
                                                     state.gid != static_cast<gid_t>(-1));
  const mode_t mode = final_mode(state);
  return owner_changes || (mode & 07000) != 0 ? mode_t{0600} : mode;
}

// Whether an unnamed file made with its final mode came out with it, so
// that no chmod is due: the first new file in the directory is looked at,
// and the others made there the same way come out as it did.
bool made_with_final_mode(const install_settings& state, install_job& job) {
  if (job.start == nullptr || !job.file.unnamed() || creation_mode(state) != final_mode(state))
    return false;
  int kept = job.start->mode_kept.load(std::memory_order_relaxed);
  if (kept < 0) {
    struct stat made;
    kept = fstat(job.file.fd(), &made) == 0 && (made.st_mode & 07777) == final_mode(state) ? 1 : 0;
    job.start->mode_kept.store(kept, std::memory_order_relaxed);
  }
  return kept == 1;
}

// The new contents, copied or stripped; 1 when -C -s found the stripped
// result equal to the target, which then stays.
int fill_new_file(const install_settings& state, install_job& job) {
  if (state.do_strip) return fill_stripped(state, job);
  new_file& file = job.file;
  if (file.create(job.place, creation_mode(state)) != 0)
    return fail(job.failure, STATUS_SYSTEM, "%s", file.failure().c_str());
  job.mode_set = made_with_final_mode(state, job);
  job.installed_size = 0;
  if (!job.null_source) {
    const copy_request request{.from = {job.source.get(), job.from_name},
                               .to = {file.fd(), job.to_name},
                               .source = &job.source_status,
                               .digest_text = &job.digest_text};
    job.installed_size = copy_contents(state, request, job.failure);
    if (job.installed_size < 0) return -1;
  }
  return 0;
}

// Owner, group, mode and times, while no one can see the new file under
// the target's name yet.
int set_owner_mode_and_times(const install_settings& state, install_job& job) {
  if (!job.mode_set && apply_owner_and_mode(state, job.working_fd(), job.to_name, job.failure) != 0)
    return -1;
  if (state.preserve_times && !job.null_source) {
    job.time_pair[0] = job.source_status.st_atim;
    job.time_pair[1] = job.source_status.st_mtim;
    job.times_applied = true;
  }
  if (job.times_applied) (void)futimens(job.working_fd(), job.time_pair);
  return 0;
}

// A large file that replaces another starts on its way to disk before it
// gets a name: the rename over a file makes ext4 write the new one out
// before it returns (10 to 17 ms for 64 to 256 MiB), and a kill in that
// time would leave the whole new file under its temporary name; begun
// here, the rename has nothing left to write and the window between naming
// and rename is two short calls.  A small file is written out in no time
// at the rename, and starting each one apart would cost more than it saves
// when files go one after another; a worker filling ahead starts every
// one, so that the writebacks of many files overlap.
void start_writeback(const install_job& job) {
  if (!job.target_regular) return;
  off_t size = job.installed_size;
  struct stat status;
  if (size < 0 && fstat(job.working_fd(), &status) == 0) size = status.st_size;
  if (size >= job.writeback_from)
    (void)sync_file_range(job.working_fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The new file takes the target's name in one step, once the old target
// is kept as a backup.
void name_new_file(const install_settings& state, install_job& job) {
  new_file& file = job.file;
  if (file.make_way(job.target_regular ? &job.target_status : nullptr) != 0)
    report::err(STATUS_SYSTEM, "%s", file.failure().c_str());
  keep_backup(state, job.place, job.target_existed);
  if (state.verbose) print_action("", job.from_name, job.to_name);
  if (file.name(job.target_existed) != 0) report::err(STATUS_SYSTEM, "%s", file.failure().c_str());
}

void log_installed_file(const install_settings& state, install_job& job) {
  if (state.log.file == nullptr) return;
  if (job.installed_size < 0 || (job.kept && state.preserve_times)) {
    struct stat installed;
    if (fstat(job.working_fd(), &installed) != 0) report::err(STATUS_SYSTEM, "%s", job.to_name);
    job.installed_size = installed.st_size;
    if (job.kept && state.preserve_times) {
      // Nothing was set on a kept target: its own times describe it.
      job.time_pair[0] = installed.st_atim;
      job.time_pair[1] = installed.st_mtim;
      job.times_applied = true;
    }
  }
  write_log_entry(state, {.path = job.to_name,
                          .type = "file",
                          .mode = state.mode,
                          .times = job.times_applied ? job.time_pair : nullptr,
                          .digest_text = job.digest_text,
                          .size = job.installed_size});
}

}  // namespace

int locate(const install_settings& state, install_job& job, const char* from_name,
           const install_target& target) {
  job.from_name = from_name;
  job.to_name = target.path;
  job.start = target.start;
  if (name_target(job, state, target.into_directory) != 0) return -1;
  return examine_target(state, job, target.into_directory ? target.directory_fd : -1);
}

int fill(const install_settings& state, install_job& job) {
  if (open_source(job) != 0) return -1;
  int kept = keep_equal_target(state, job);
  if (kept == 0) kept = fill_new_file(state, job);
  if (kept < 0) return -1;
  if (kept > 0) return 0;
  if (set_owner_mode_and_times(state, job) != 0) return -1;
  start_writeback(job);
  // A stripped file is the strip program's, made as it chose.
  job.flags_read = read_file_flags(
      state, job.working_fd(), job.source_fd(),
      {.source = job.source_flags, .in_directory = state.do_strip ? nullptr : job.start});
  return 0;
}

void finish(const install_settings& state, install_job& job) {
  // From the backup to the log entry and the -v line, a signal waits: the
  // run ends between two files, never inside one.
  const termination_signals_held held;
  if (job.kept) {
    apply_attributes_to_kept_target(state, job.working_fd(), job.to_name, job.source_fd());
  } else {
    name_new_file(state, job);
    // A file that cannot get the flags asked for is not left in place.
    apply_file_flags(state, job.working_fd(), job.to_name, job.source_fd(), &job.flags_read);
    job.file.keep();
  }
  log_installed_file(state, job);
  if (state.verbose) (void)std::fflush(stdout);
}
