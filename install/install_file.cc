// Installing one file: the new contents go to a new file beside the target,
// which replaces the target with one rename; owner, group, mode and flags
// are then applied through the descriptor of that same file, never by name,
// so a name swapped in the meantime cannot receive them.
#include "install/install_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "install/attributes.h"
#include "install/backup.h"
#include "install/copy.h"
#include "install/digest.h"
#include "install/exit_status.h"
#include "install/links.h"
#include "install/metadata_log.h"
#include "install/prepare_ahead.h"
#include "install/publish.h"
#include "install/strip.h"
#include "install/target.h"
#include "platform/eftype.h"
#include "platform/err.h"

namespace {

// One call's working state.
struct install_job {
  const char* from_name = nullptr;
  const char* to_name = nullptr;
  char target_buffer[PATH_BUFFER_SIZE] = "";
  bool null_source = false;
  struct stat source_status {};
  struct stat target_status {};
  bool target_existed = false;
  bool target_regular = false;
  int from_fd = -1;
  // The new file until it is in place, then the installed one; or the kept
  // target.  Attributes are applied through it.
  int working_fd = -1;
  bool target_kept = false;
  char* digest_text = nullptr;
  target_place place;  // the target's directory, opened once
  new_file file;       // unnamed or named, or in its strip directory with -s
  struct timespec time_pair[2] = {};
  bool times_applied = false;
  off_t installed_size = -1;   // when the copy told it; -1: ask the file
  bool kept = false;           // the target stays (-C): no new file
  file_flags_read flags_read;  // the new file's flags and the source's, once prepared
  // A replacing file's writeback starts from this size (see start_writeback).
  off_t writeback_from = off_t{1} << 20;
  // Prepared ahead: the old target held open, so that the rename over it
  // does not free it in the publishing thread, and the worker that ends
  // the job does.
  bool hold_old_target = false;
  int old_target_fd = -1;
  // Looked up before, side by side with the others: no target.
  bool target_found_missing = false;

  install_job() = default;
  install_job(const install_job&) = delete;
  install_job& operator=(const install_job&) = delete;
  // Done with: a worker preparing ahead ends the jobs it takes the slots of,
  // so the publishing thread need not close anything.
  ~install_job() {
    if (working_fd >= 0) (void)close(working_fd);
    if (from_fd >= 0) (void)close(from_fd);
    if (old_target_fd >= 0) (void)close(old_target_fd);
    std::free(digest_text);
  }
};

// The source's status and the target's name.
void name_target(install_job& job, const install_settings& state, bool into_directory) {
  job.null_source = !into_directory && std::strcmp(job.from_name, "/dev/null") == 0;
  if (!job.null_source) {
    if (state.link_flags == 0) {
      if (stat(job.from_name, &job.source_status) != 0)
        report::err(STATUS_SYSTEM, "%s", job.from_name);
      if (!S_ISREG(job.source_status.st_mode))
        report::errc(STATUS_SYSTEM, EFTYPE, "%s", job.from_name);
    }
    if (into_directory) {
      const char* slash = std::strrchr(job.from_name, '/');
      const char* base = slash != nullptr ? slash + 1 : job.from_name;
      const std::size_t length = std::strlen(job.to_name);
      const char* separator = length > 0 && job.to_name[length - 1] == '/' ? "" : "/";
      const int built = std::snprintf(job.target_buffer, sizeof job.target_buffer, "%s%s%s",
                                      job.to_name, separator, base);
      // A cut name would install under a different name than the one asked.
      if (built < 0 || static_cast<std::size_t>(built) >= sizeof job.target_buffer)
        report::errc(STATUS_SYSTEM, ENAMETOOLONG, "%s%s%s", job.to_name, separator, base);
      job.to_name = job.target_buffer;
    }
  }
  if (job.to_name[0] == '\0') report::errx(STATUS_USAGE, "destination cannot be an empty string");
}

void examine_target(const install_settings& state, install_job& job, int directory_fd) {
  // Links report a directory they cannot reach as the link they make.
  open_target_place(job.to_name, job.place, state.link_flags == 0, directory_fd);
  job.target_existed =
      !job.target_found_missing &&
      fstatat(job.place.dir_fd, job.place.name, &job.target_status, AT_SYMLINK_NOFOLLOW) == 0;
  job.target_regular = job.target_existed && S_ISREG(job.target_status.st_mode);
  if (job.hold_old_target && job.target_regular)
    job.old_target_fd = openat(job.place.dir_fd, job.place.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// The source as the file stat described: a name swapped for a FIFO since
// must not hang the run, and anything but a regular file is refused.
void open_source(install_job& job) {
  if (job.target_existed && !job.target_regular && !S_ISLNK(job.target_status.st_mode))
    report::errc(STATUS_CANT_CREATE, EFTYPE, "%s", job.to_name);
  if (job.null_source) return;
  job.from_fd = open(job.from_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (job.from_fd < 0) report::err(STATUS_SYSTEM, "%s", job.from_name);
  if (fstat(job.from_fd, &job.source_status) != 0) report::err(STATUS_SYSTEM, "%s", job.from_name);
  if (!S_ISREG(job.source_status.st_mode)) report::errc(STATUS_SYSTEM, EFTYPE, "%s", job.from_name);
  // The target may be the source itself ("install f ." names ./f): a copy
  // of a file over itself would only change its mode.
  struct stat reached;
  if (job.target_existed && fstatat(job.place.dir_fd, job.place.name, &reached, 0) == 0 &&
      reached.st_dev == job.source_status.st_dev && reached.st_ino == job.source_status.st_ino)
    report::errx(STATUS_USAGE, "%s and %s are the same file", job.from_name, job.to_name);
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
// "installed" file in place: it is replaced by a new file.  True when the target is kept; it is
// then the working descriptor.
bool compare_with_target(const install_settings& state, install_job& job, int new_fd,
                         off_t new_size) {
  bool same = false;
  struct stat opened;
  const int to_fd = open_examined(job.place, job.target_status, &same, &opened);
  if (to_fd < 0) report::err(STATUS_SYSTEM, "%s", job.to_name);
  bool equal = false;
  if (same) {
    equal = new_fd < 0 ? opened.st_size == 0
                       : files_differ(state, {new_fd, static_cast<std::uint64_t>(new_size)},
                                      {to_fd, static_cast<std::uint64_t>(opened.st_size)},
                                      &job.digest_text) == 0;
  }
  const bool owned = equal && owned_as_installed(state, job, opened);
  if (owned && opened.st_nlink == 1) {
    job.working_fd = to_fd;
    job.target_kept = true;
    return true;
  }
  (void)close(to_fd);
  if (owned) {
    // The times go with the unchanged contents; the other links keep the
    // old file.
    job.time_pair[0] = opened.st_atim;
    job.time_pair[1] = opened.st_mtim;
    job.times_applied = true;
  }
  return false;
}

// -C without -s: the source against the target.
bool keep_equal_target(const install_settings& state, install_job& job) {
  if (!job.target_regular || !state.do_compare || state.do_strip) return false;
  return compare_with_target(state, job, job.from_fd, job.source_status.st_size);
}

// -s: the strip program makes the new file in its directory, from the
// source, or, when it fails on the source, from a copy stripped in place.
void strip_new_file(const install_settings& state, install_job& job) {
  create_strip_directory(job.place, job.file);
  bool stripped = !job.null_source && strip_binary(job.file, state.strip_program, job.from_name);
  if (!stripped) {
    // The failed program may have left something under the file's name.
    empty_strip_directory(job.file);
    const int fd = create_in_strip_directory(job.file);
    if (!job.null_source) {
      copy_contents(state, {job.from_fd, job.from_name}, {fd, new_file_name(job.file).c_str()},
                    job.source_status, nullptr);
    }
    (void)close(fd);
    (void)strip_binary(job.file, state.strip_program, nullptr);
  }
  job.working_fd = open_stripped_file(job.file, job.to_name);
  if (state.safe_copy && fsync(job.working_fd) != 0)
    report::err(STATUS_SYSTEM, "fsync failed for %s", new_file_name(job.file).c_str());
}

// The new contents, copied or stripped; true when -C -s found the stripped
// result equal to the target, which then stays.
bool fill_new_file(const install_settings& state, install_job& job) {
  if (!state.do_strip) {
    create_new_file(job.place, job.file);
    job.working_fd = job.file.fd;
    job.installed_size = 0;
    if (!job.null_source) {
      job.installed_size = copy_contents(state, {job.from_fd, job.from_name},
                                         {job.file.fd, new_file_name(job.file).c_str()},
                                         job.source_status, &job.digest_text);
    }
    return false;
  }

  strip_new_file(state, job);
  if (job.target_regular && state.do_compare) {
    struct stat stripped;
    if (fstat(job.working_fd, &stripped) != 0)
      report::err(STATUS_SYSTEM, "%s", new_file_name(job.file).c_str());
    const int stripped_fd = job.working_fd;
    if (compare_with_target(state, job, stripped_fd, stripped.st_size)) {
      (void)close(stripped_fd);
      discard_new_file(job.file);
      return true;
    }
  }
  if (job.digest_text == nullptr) job.digest_text = digest_whole_descriptor(state, job.working_fd);
  return false;
}

// Owner, group, mode and times, while no one can see the new file under
// the target's name yet.
void prepare_new_file(const install_settings& state, install_job& job) {
  apply_owner_and_mode(state, job.working_fd, job.to_name);
  if (state.preserve_times && !job.null_source) {
    job.time_pair[0] = job.source_status.st_atim;
    job.time_pair[1] = job.source_status.st_mtim;
    job.times_applied = true;
  }
  if (job.times_applied) (void)futimens(job.working_fd, job.time_pair);
}

// A large file that replaces another starts on its way to disk before it
// gets a name: the rename over a file makes ext4 write the new one out
// before it returns (10 to 17 ms for 64 to 256 MiB), and a kill in that
// time would leave the whole new file under its temporary name; begun
// here, the rename has nothing left to write and the window between naming
// and rename is two short calls.  A small file is written out in no time
// at the rename, and starting each one apart would cost more than it saves
// when files go one after another; a worker preparing ahead starts every
// one, so that the writebacks of many files overlap.
void start_writeback(const install_job& job) {
  if (!job.target_regular) return;
  off_t size = job.installed_size;
  struct stat status;
  if (size < 0 && fstat(job.working_fd, &status) == 0) size = status.st_size;
  if (size >= job.writeback_from)
    (void)sync_file_range(job.working_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The new file takes the target's name in one step, once the old target
// is kept as a backup.
void put_in_place(const install_settings& state, install_job& job) {
  make_way(job.file, job.place, job.target_regular ? &job.target_status : nullptr);
  keep_backup(state, job.place, job.target_existed);
  if (state.verbose) std::printf("install: %s -> %s\n", job.from_name, job.to_name);
  publish_new_file(job.file, job.target_existed);
}

void log_installed_file(const install_settings& state, install_job& job) {
  if (state.log.file == nullptr) return;
  if (job.installed_size < 0 || (job.target_kept && state.preserve_times)) {
    struct stat installed;
    if (fstat(job.working_fd, &installed) != 0) report::err(STATUS_SYSTEM, "%s", job.to_name);
    job.installed_size = installed.st_size;
    if (job.target_kept && state.preserve_times) {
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

// The source and the target found, before anything is made.
void locate(const install_settings& state, install_job& job, const char* from_name,
            const install_target& target) {
  job.from_name = from_name;
  job.to_name = target.path;
  name_target(job, state, target.into_directory);
  examine_target(state, job, target.into_directory ? target.directory_fd : -1);
}

// Everything up to the name, which no one sees: the new file whole, with
// its owner, group, mode and times, its writeback started; or the target
// found equal and kept.
void prepare(const install_settings& state, install_job& job) {
  open_source(job);
  job.kept = keep_equal_target(state, job) || fill_new_file(state, job);
  if (job.kept) return;
  prepare_new_file(state, job);
  start_writeback(job);
  job.flags_read = read_file_flags(state, job.working_fd, job.null_source ? -1 : job.from_fd);
}

// The rest, in the operands' order: backup, name, file flags, log entry.
void publish(const install_settings& state, install_job& job) {
  const int from_fd = job.null_source ? -1 : job.from_fd;
  if (job.kept) {
    apply_attributes_to_kept_target(state, job.working_fd, job.to_name, from_fd);
  } else {
    put_in_place(state, job);
    // A file that cannot get the flags asked for is not left in place.
    apply_file_flags(state, job.working_fd, job.to_name, from_fd, &job.flags_read);
    keep_new_file(job.file);
  }
  log_installed_file(state, job);
}

// The names the sources take in the target directory: the ends of their
// paths, so each ends where its source's path does.
std::vector<const char*> target_names(char** sources, std::size_t count) {
  std::vector<const char*> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char* slash = std::strrchr(sources[i], '/');
    names.push_back(slash != nullptr ? slash + 1 : sources[i]);
  }
  return names;
}

// Whether one source's target is another's, or the backup of another's:
// the later one must then see the earlier one's result, as it does when
// files go one at a time.
bool targets_meet(const install_settings& state, const std::vector<const char*>& names) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const char* name : names)
    if (!seen.insert(name).second) return true;
  if (!state.do_backup) return false;
  std::string backup;
  for (const char* name : names) {
    backup.assign(name).append(state.backup_suffix);
    if (seen.count(backup) != 0) return true;
  }
  return false;
}

// Whether the workers pay for themselves.  Starting them and handing each
// file from one thread to another costs about as much as copying a small
// one (the thread that waits has to be woken): a few small files go faster
// one after another (measured, files of 3 KB into a new directory, 4
// workers against none: 20 files 1.8 against 1.2 ms, 64 files 3.5 and
// 3.5 ms, 100 files 2.6 against 3.5 ms).  The pool pays for strip
// programs, many files, or much to copy; or when asked for by --workers.
bool worth_workers(const install_settings& state, char** sources, std::size_t count) {
  if (state.workers != 0 || state.do_strip || count >= POOL_FROM_FILES) return true;
  off_t total = 0;
  for (std::size_t i = 0; i < count && total < POOL_FROM_BYTES; ++i) {
    struct stat status;
    if (stat(sources[i], &status) == 0) total += status.st_size;  // a failure is the job's
  }
  return total >= POOL_FROM_BYTES;
}

// One prepared file's slot: the job and the reports its worker held back.
struct prepared_slot {
  std::unique_ptr<install_job> job;
  report::deferred_reports reports;
};

}  // namespace

void install_file(const install_settings& state, const char* from_name,
                  const install_target& target) {
  install_job job;
  locate(state, job, from_name, target);
  if (state.link_flags != 0) {
    create_link(state, job.from_name, job.place, job.target_existed ? &job.target_status : nullptr);
    return;
  }
  prepare(state, job);
  publish(state, job);
}

void install_files(const install_settings& state, char** sources, std::size_t count,
                   const char* directory, int directory_fd) {
  const install_target target{
      .path = directory, .into_directory = true, .directory_fd = directory_fd};
  // Neither the sources' sizes nor the processors are asked for a run that
  // cannot use workers.
  const bool pooled = count > 1 && state.link_flags == 0 && worth_workers(state, sources, count);
  const unsigned workers = pooled ? choose_workers(state.workers, count, state.do_strip) : 1;
  const std::vector<const char*> names =
      workers > 1 ? target_names(sources, count) : std::vector<const char*>{};
  if (names.empty() || targets_meet(state, names)) {
    for (std::size_t i = 0; i < count; ++i) install_file(state, sources[i], target);
    return;
  }

  pool_steps steps;
  // Every target is looked up before the first is named, side by side: a
  // lookup of a name that is not there holds the directory's lock against
  // the naming while it reads the directory, and the naming looks the name
  // up itself unless a lookup before left its absence known (on ext4,
  // 1,000 new files took 19 ms so, 37 ms with each worker's lookup made
  // as it prepared its file).
  std::vector<char> missing(count, 0);  // a byte each: written side by side
  if (directory_fd >= 0) {
    steps.examine = [&](std::size_t index) {
      struct stat status;
      missing[index] = names[index][0] != '\0' &&
                       fstatat(directory_fd, names[index], &status, AT_SYMLINK_NOFOLLOW) != 0 &&
                       errno == ENOENT;
    };
  }
  std::vector<prepared_slot> slots(workers * AHEAD_PER_WORKER);
  steps.prepare = [&](std::size_t slot, std::size_t index) {
    prepared_slot& prepared = slots[slot];
    prepared.job = std::make_unique<install_job>();  // the one published before goes
    prepared.job->writeback_from = 0;
    prepared.job->hold_old_target = true;
    prepared.job->target_found_missing = missing[index] != 0;
    prepared.reports = {};
    report::defer_reports(&prepared.reports);
    try {
      locate(state, *prepared.job, sources[index], target);
      prepare(state, *prepared.job);
    } catch (const report::deferred_failure&) {
      // Recorded: reported when this file's turn comes.
    }
    report::defer_reports(nullptr);
  };
  steps.publish = [&](std::size_t slot, std::size_t) {
    prepared_slot& prepared = slots[slot];
    report::replay(prepared.reports);
    publish(state, *prepared.job);
  };
  prepare_ahead(count, workers, steps);
}
