// The installer's one-file and many-file entries: a file at a time, or
// many sources into one directory filled ahead on worker threads and
// finished in the operands' order.
#include "install/install_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "install/backup.h"
#include "install/fill_ahead.h"
#include "install/install_job.h"
#include "install/links.h"
#include "install/metadata_log.h"

namespace {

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
  for (const char* name : names)
    for (std::string_view owner : backed_up_names(state, name))
      if (!owner.empty() && seen.count(owner) != 0) return true;
  return false;
}

// The sources' status as the choice of the pool found it, so that a file
// installed next is not looked up twice (on a staged tree of small files
// each lookup of a source's path costs about a tenth of its install).
// Only a regular file's record is used; any other source, or one that
// could not be examined, is looked at again at its turn.
using examined_sources = std::vector<struct stat>;

const struct stat* examined_at(const examined_sources& examined, std::size_t index) {
  if (index >= examined.size() || !S_ISREG(examined[index].st_mode)) return nullptr;
  return &examined[index];
}

// Whether the workers pay for themselves.  Starting them and handing each
// file from one thread to another costs about as much as copying a small
// one (the thread that waits has to be woken): a few small files go faster
// one after another (measured, files of 3 KB into a new directory, 4
// workers against none: 20 files 1.8 against 1.2 ms, 64 files 3.5 and
// 3.5 ms, 100 files 2.6 against 3.5 ms).  The pool pays for strip
// programs, many files, or much to copy; or when asked for by --workers.
bool worth_workers(const install_settings& state, char** sources, std::size_t count,
                   examined_sources& examined) {
  if (state.workers != 0 || state.do_strip || count >= POOL_FROM_FILES) return true;
  off_t total = 0;
  examined.resize(count);
  for (std::size_t i = 0; i < count && total < POOL_FROM_BYTES; ++i) {
    if (stat(sources[i], &examined[i]) == 0) {
      total += examined[i].st_size;
    } else {
      examined[i].st_mode = 0;  // a failure is the job's
    }
  }
  return total >= POOL_FROM_BYTES;
}

// Every target looked up before the first is named, side by side: a
// lookup of a name that is not there holds the directory's lock against
// the naming while it reads the directory, and the naming looks the name
// up itself unless a lookup before left its absence known (on ext4, 1,000
// new files took 19 ms so, 37 ms with each worker's lookup made as it
// filled its file).  A byte each for the answers: written side by side.
std::function<void(std::size_t)> look_up_each(int directory_fd,
                                              const std::vector<const char*>& names,
                                              std::vector<char>& missing) {
  if (directory_fd < 0) return nullptr;
  return [directory_fd, &names, &missing](std::size_t index) {
    struct stat status;
    missing[index] = names[index][0] != '\0' &&
                     fstatat(directory_fd, names[index], &status, AT_SYMLINK_NOFOLLOW) != 0 &&
                     errno == ENOENT;
  };
}

// Files filled ahead on the workers, finished here in their order; a
// failure on a worker is reported when its file's turn comes, so the run
// ends where it would end one file at a time.
void fill_ahead_and_finish(const install_settings& state, char** sources,
                           const std::vector<const char*>& names, const install_target& target,
                           const examined_sources& examined, pool_shape shape) {
  const std::size_t count = names.size();
  std::vector<char> missing(count, 0);
  pool_steps steps;
  steps.look_up = look_up_each(target.directory_fd, names, missing);
  steps.fill = [&](std::size_t index) -> std::unique_ptr<pool_job> {
    auto job = std::make_unique<install_job>();
    job->writeback_from = 0;
    job->hold_old_target = true;
    job->target_found_missing = missing[index] != 0;
    job->source_examined = examined_at(examined, index);
    if (locate(state, *job, sources[index], target) != 0 || fill(state, *job) != 0)
      job->file.discard();  // nothing of it stays while the run goes on
    return job;
  };
  steps.finish = [&](pool_job& done, std::size_t) {
    install_job& job = static_cast<install_job&>(done);
    if (job.failure.failed()) report_failure(job.failure);
    finish(state, job);
    job.hand_on_descriptors();
  };
  fill_ahead(count, shape, steps);
}

}  // namespace

void install_file(const install_settings& state, const char* from_name,
                  const install_target& target, const struct stat* examined) {
  install_job job;
  job.source_examined = examined;
  if (locate(state, job, from_name, target) != 0) report_failure(job.failure);
  if (state.link_flags != 0) {
    create_link(state, job.from_name, job.place, job.target_existed ? &job.target_status : nullptr);
    return;
  }
  if (fill(state, job) != 0) report_failure(job.failure);
  finish(state, job);
}

void install_files(const install_settings& state, char** sources, std::size_t count,
                   const char* directory, int directory_fd) {
  new_file_start start;
  const install_target target{.path = directory,
                              .into_directory = true,
                              .directory_fd = directory_fd,
                              .start = directory_fd >= 0 ? &start : nullptr};
  // Neither the sources' sizes nor the processors are asked for a run that
  // cannot use workers.
  examined_sources examined;
  const bool pooled =
      count > 1 && state.link_flags == 0 && worth_workers(state, sources, count, examined);
  const pool_shape shape =
      pooled ? choose_pool(state.workers, count, state.do_strip) : pool_shape{};
  const std::vector<const char*> names =
      shape.workers > 1 ? target_names(sources, count) : std::vector<const char*>{};
  if (names.empty() || targets_meet(state, names)) {
    // Too few files and bytes for the pool: the whole run is short, and
    // its log entries share one lock.  Links are not counted so: each takes
    // the lock for its own entry; nor a run that flushes each file (-S),
    // whose length is the disk's.
    std::optional<log_run> short_run;
    if (!pooled && state.link_flags == 0 && !state.safe_copy) short_run.emplace(state);
    for (std::size_t i = 0; i < count; ++i)
      install_file(state, sources[i], target, examined_at(examined, i));
    return;
  }
  fill_ahead_and_finish(state, sources, names, target, examined, shape);
}
