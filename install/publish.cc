#include "install/publish.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "install/exit_status.h"
#include "platform/err.h"

namespace {

constexpr char TEMP_NAME[] = "INS@XXXXXX";
constexpr std::size_t RANDOM_CHARACTERS = 6;
constexpr int TEMP_NAME_ATTEMPTS = 100;

// The signals that end a run with its clean-up: from kill, the terminal,
// a closed terminal.
constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t termination_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : TERMINATION_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

// Every new file a fatal report or a termination signal must discard: the
// one being published and those prepared ahead of it.  File-scope because
// both end the process from wherever it is, and find the files only here.
// At most LIVE_SLOTS at once: the preparing workers' bound (16 workers, 4
// files each ahead) keeps below.
constexpr std::size_t LIVE_SLOTS = 128;
new_file* live_files[LIVE_SLOTS] = {};

// Once the process is ending, no thread makes anything new.
std::atomic<bool> closing{false};

// The lock over what is live: a spin lock, so that a signal handler may take
// it (another thread holds it only for a few system calls), and recursive,
// so that the clean-up of a fatal report made while holding it runs.  The
// main thread takes it only with the termination signals held, so its
// handler never waits on the thread it interrupted.
std::atomic<pid_t> lock_owner{0};
int lock_depth = 0;  // touched only by the owner

void lock_live() {
  static thread_local const pid_t self = gettid();
  if (lock_owner.load(std::memory_order_relaxed) == self) {
    ++lock_depth;
    return;
  }
  pid_t unowned = 0;
  while (!lock_owner.compare_exchange_weak(unowned, self, std::memory_order_acquire)) {
    unowned = 0;
    (void)sched_yield();
  }
  lock_depth = 1;
}

void unlock_live() {
  if (--lock_depth == 0) lock_owner.store(0, std::memory_order_release);
}

void forget_live(const new_file& file) {
  lock_live();
  for (new_file*& slot : live_files)
    if (slot == &file) slot = nullptr;
  unlock_live();
}

// Nothing is made once the process is ending: a worker's task stops there
// (its reports are held back, so this ends the task, not the process).
void refuse_when_closing() {
  if (closing.load()) report::errx(STATUS_INTERNAL, "stopped");
}

// Everything in the strip directory removed with system calls alone
// (getdents64 into a buffer on the stack), so that a signal handler may do
// it too.
void remove_directory_entries(int directory_fd) {
  const int listing_fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const long count = syscall(SYS_getdents64, listing_fd, entries, sizeof entries);
    if (count <= 0) break;
    for (long at = 0; at < count;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (unlinkat(directory_fd, name, 0) != 0 && errno == EISDIR)
        (void)unlinkat(directory_fd, name, AT_REMOVEDIR);
    }
  }
  (void)close(listing_fd);
}

// The strip directory's entries and then itself: the directory only while
// its name still is our directory (someone else's under it is not ours to
// remove).
void remove_strip_directory_names(const new_file& file) {
  if (file.directory_fd >= 0) {
    remove_directory_entries(file.directory_fd);
    struct stat by_name;
    if (fstatat(file.place->dir_fd, file.temp_name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        by_name.st_dev == file.directory_dev && by_name.st_ino == file.directory_ino)
      (void)unlinkat(file.place->dir_fd, file.temp_name, AT_REMOVEDIR);
  } else {
    (void)unlinkat(file.place->dir_fd, file.temp_name, AT_REMOVEDIR);  // made, not opened
  }
}

void remove_strip_directory(new_file& file) {
  remove_strip_directory_names(file);
  if (file.directory_fd >= 0) (void)close(file.directory_fd);
  file.directory_fd = -1;
}

// A running strip program is ended first: it must not write into a
// directory being removed.
void end_strip_program(const new_file& file) {
  if (file.strip_program <= 0) return;
  (void)kill(file.strip_program, SIGKILL);
  (void)waitpid(file.strip_program, nullptr, 0);
}

// Removes the names of what is live of file, with system calls alone,
// leaving its record and descriptors as they are: the end of the process
// uses it for files other threads are still working on.  A published file,
// which is only waiting for its flags, goes after a failure (it must not
// stay without them) and stays after a signal (it is whole and in place).
void remove_live_names(const new_file& file, bool published_goes) {
  switch (file.form) {
    case new_file_form::named:
    case new_file_form::link_name:
      (void)unlinkat(file.place->dir_fd, file.temp_name, 0);
      break;
    case new_file_form::strip_directory:
      end_strip_program(file);
      remove_strip_directory_names(file);
      break;
    case new_file_form::published:
      if (published_goes) (void)unlinkat(file.place->dir_fd, file.place->name, 0);
      break;
    case new_file_form::none:
    case new_file_form::unnamed:
      break;
  }
}

// The one file's removal on the way of a run that goes on.
void discard(new_file& file) {
  lock_live();
  file.old_target.put_back();
  file.old_target.release();
  if (file.form == new_file_form::strip_directory) {
    end_strip_program(file);
    file.strip_program = -1;
    remove_strip_directory(file);
  } else {
    remove_live_names(file, true);
  }
  file.temp_name[0] = '\0';
  file.form = new_file_form::none;
  forget_live(file);
  unlock_live();
}

// Everything live goes at the end of the process, and nothing new is made
// after it.  Only the main thread has an old target's flags off.
void discard_all_live(bool published_goes) {
  lock_live();
  closing.store(true);
  for (new_file*& slot : live_files) {
    if (slot == nullptr) continue;
    slot->old_target.put_back();
    remove_live_names(*slot, published_goes);
    slot = nullptr;
  }
  unlock_live();
}

void discard_live_files() {
  discard_all_live(true);
}

// The one clean-up, then the end the signal asked for.
void end_by_signal(int signal_number) {
  discard_all_live(false);
  (void)signal(signal_number, SIG_DFL);
  (void)raise(signal_number);  // delivered once the handler returns
}

void set_live(new_file& file, new_file_form form) {
  lock_live();
  file.form = form;
  bool known = false;
  new_file** free_slot = nullptr;
  for (new_file*& slot : live_files) {
    if (slot == &file) known = true;
    if (slot == nullptr && free_slot == nullptr) free_slot = &slot;
  }
  if (!known && free_slot != nullptr) *free_slot = &file;
  unlock_live();
  report::set_fatal_cleanup(discard_live_files);
  if (!known && free_slot == nullptr) report::errx(STATUS_INTERNAL, "too many new files at once");
}

// The name beside the target: "INS@XXXXXX" with six random characters of
// [A-Za-z0-9], random enough that two installers beside each other rarely
// meet; a name taken is simply tried again.
void fill_temp_name(char* name) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::memcpy(name, TEMP_NAME, sizeof TEMP_NAME);
  unsigned char bytes[RANDOM_CHARACTERS];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's pool, time and process id still differ.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                        (static_cast<unsigned long>(getpid()) << 16) ^
                        static_cast<unsigned long>(now.tv_sec);
    for (unsigned char& byte : bytes) {
      mix = mix * 6364136223846793005UL + 1442695040888963407UL;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  char* const random_part = name + sizeof TEMP_NAME - 1 - RANDOM_CHARACTERS;
  for (std::size_t i = 0; i < RANDOM_CHARACTERS; ++i)
    random_part[i] = ALPHABET[bytes[i] % (sizeof ALPHABET - 1)];
}

// Makes something under a free temporary name in the target's directory,
// left in file.temp_name: make(name) returns 0, or -1 with errno, EEXIST
// for a name taken, which is tried again with other characters.
template <typename Make>
int make_under_temp_name(new_file& file, Make make) {
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    fill_temp_name(file.temp_name);
    if (make(file.temp_name) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

[[noreturn]] void report_temp_name(const new_file& file) {
  report::err(STATUS_SYSTEM, "%s", shown_name(*file.place, file.temp_name).c_str());
}

// linkat names a descriptor itself with AT_EMPTY_PATH only for a process
// that may read any file (CAP_DAC_READ_SEARCH); others link the file
// behind /proc/self/fd/N.  The refusal does not change within a run: once
// met, the second form is used at once (file-scope for that reason).
bool empty_path_refused = false;

int link_descriptor(int fd, int dir_fd, const char* name) {
  if (!empty_path_refused) {
    if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    empty_path_refused = true;
  }
  char through_proc[64];
  std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, through_proc, dir_fd, name, AT_SYMLINK_FOLLOW);
}

// The temporary name takes the target's place in one step.
void rename_over_target(new_file& file) {
  const target_place& place = *file.place;
  const bool in_directory = file.form == new_file_form::strip_directory;
  if (renameat(in_directory ? file.directory_fd : place.dir_fd,
               in_directory ? file.file_name : file.temp_name, place.dir_fd, place.name) != 0)
    report::err(STATUS_SYSTEM, "rename: %s to %s", new_file_name(file).c_str(), place.path);
  file.old_target.release();
  if (in_directory) remove_strip_directory(file);
}

}  // namespace

termination_signals_held::termination_signals_held() {
  const sigset_t held = termination_signal_set();
  (void)pthread_sigmask(SIG_BLOCK, &held, &before_);
  lock_live();
}

termination_signals_held::~termination_signals_held() {
  unlock_live();
  (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void hold_termination_signals_for_good() {
  const sigset_t held = termination_signal_set();
  (void)pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void refuse_new_files_when_ending() {
  const termination_signals_held held;
  refuse_when_closing();
}

void catch_termination_signals() {
  struct sigaction action {};
  action.sa_handler = end_by_signal;
  action.sa_mask = termination_signal_set();
  report::set_fatal_cleanup(discard_live_files);
  for (int signal_number : TERMINATION_SIGNALS) {
    struct sigaction before {};
    // A signal ignored by whoever started the run stays ignored (nohup).
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)sigaction(signal_number, &action, nullptr);
  }
}

void create_new_file(const target_place& place, new_file& file) {
  file.place = &place;
  file.fd = openat(place.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file.fd >= 0) {
    file.form = new_file_form::unnamed;
    return;
  }
  // A file system without unnamed files refuses them; any other refusal
  // is met again, and reported, by the named file.
  const termination_signals_held held;
  refuse_when_closing();
  const int made = make_under_temp_name(file, [&](const char* name) {
    file.fd = openat(place.dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return file.fd >= 0 ? 0 : -1;
  });
  if (made != 0) report_temp_name(file);
  set_live(file, new_file_form::named);
}

void create_strip_directory(const target_place& place, new_file& file) {
  file.place = &place;
  const termination_signals_held held;  // also while the descriptor is set
  refuse_when_closing();
  const int made = make_under_temp_name(
      file, [&](const char* name) { return mkdirat(place.dir_fd, name, 0700); });
  if (made != 0) report_temp_name(file);
  set_live(file, new_file_form::strip_directory);
  const std::string shown = shown_name(place, file.temp_name);
  // Close-on-exec: only the strip program for this file gets it (strip
  // programs of other files run at the same time).
  file.directory_fd =
      openat(place.dir_fd, file.temp_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (file.directory_fd < 0) report::err(STATUS_SYSTEM, "%s", shown.c_str());
  struct stat status;
  if (fstat(file.directory_fd, &status) != 0) report::err(STATUS_SYSTEM, "%s", shown.c_str());
  // What this process made is its own and closed to others (the umask can
  // only take bits away); anything else under the name now was put there
  // by someone else.
  if (status.st_uid != geteuid() || (status.st_mode & 07777) != 0700)
    report::errx(STATUS_SYSTEM, "%s: replaced by another user", shown.c_str());
  file.directory_dev = status.st_dev;
  file.directory_ino = status.st_ino;
  file.file_name = place.name;
}

int create_in_strip_directory(const new_file& file) {
  // Under the lock: a clean-up removing the directory at the same time
  // must not find a file appearing in it after it emptied it.
  const termination_signals_held held;
  refuse_when_closing();
  const int fd = openat(file.directory_fd, file.file_name,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) report::err(STATUS_SYSTEM, "%s", new_file_name(file).c_str());
  return fd;
}

void empty_strip_directory(const new_file& file) {
  remove_directory_entries(file.directory_fd);
}

int create_hard_link(const char* from_name, const target_place& place) {
  return linkat(AT_FDCWD, from_name, place.dir_fd, place.name, AT_SYMLINK_FOLLOW);
}

// AT_SYMLINK_FOLLOW: the target names the file the source names, as the
// digest in the log entry says, not a second name of a symbolic link.
int create_hard_link_name(const char* from_name, const target_place& place, new_file& file) {
  file.place = &place;
  const termination_signals_held held;
  if (make_under_temp_name(file, [&](const char* name) {
        return linkat(AT_FDCWD, from_name, place.dir_fd, name, AT_SYMLINK_FOLLOW);
      }) != 0)
    return -1;
  set_live(file, new_file_form::link_name);
  return 0;
}

int create_symbolic_link_name(const char* link_text, const target_place& place, new_file& file) {
  file.place = &place;
  const termination_signals_held held;
  if (make_under_temp_name(
          file, [&](const char* name) { return symlinkat(link_text, place.dir_fd, name); }) != 0)
    return -1;
  set_live(file, new_file_form::link_name);
  return 0;
}

std::string new_file_name(const new_file& file) {
  if (file.form == new_file_form::strip_directory)
    return shown_name(*file.place, file.temp_name) + "/" + file.file_name;
  if (file.temp_name[0] != '\0') return shown_name(*file.place, file.temp_name);
  return file.place->path;
}

void make_way(new_file& file, const target_place& place, const struct stat* examined) {
  if (examined == nullptr) return;
  if (S_ISDIR(examined->st_mode)) {
    if (unlinkat(place.dir_fd, place.name, AT_REMOVEDIR) == -1)
      report::err(STATUS_SYSTEM, "%s", place.path);
    return;
  }
  // Links and other kinds of file carry no flags.
  if (S_ISREG(examined->st_mode)) {
    const termination_signals_held held;
    file.old_target.take_off(place, *examined);
    // The flags come back on failure, also for an unnamed file.
    if (file.old_target.fd >= 0) set_live(file, file.form);
  }
}

void publish_new_file(new_file& file, bool target_existed) {
  const target_place& place = *file.place;
  if (file.form == new_file_form::unnamed && !target_existed) {
    // No signal needs holding: before the link there is nothing to remove,
    // and after it the file is in place, which a signal leaves as it is.
    if (link_descriptor(file.fd, place.dir_fd, place.name) == 0) {
      set_live(file, new_file_form::published);
      return;
    }
    if (errno != EEXIST) report::err(STATUS_SYSTEM, "%s", place.path);
    // The name appeared since the target was examined: replaced below.
  }
  const termination_signals_held held;
  if (file.form == new_file_form::unnamed) {
    if (make_under_temp_name(file, [&](const char* name) {
          return link_descriptor(file.fd, place.dir_fd, name);
        }) != 0)
      report_temp_name(file);
    set_live(file, new_file_form::named);
  }
  rename_over_target(file);
  file.temp_name[0] = '\0';
  set_live(file, new_file_form::published);
}

int publish_link(new_file& file) {
  const target_place& place = *file.place;
  const termination_signals_held held;
  const int result = renameat(place.dir_fd, file.temp_name, place.dir_fd, place.name);
  const int saved = errno;
  if (result != 0) file.old_target.put_back();
  file.old_target.release();
  // Also needed after a successful rename: when both names already named
  // one file, rename leaves both in place.
  (void)unlinkat(place.dir_fd, file.temp_name, 0);
  file.temp_name[0] = '\0';
  file.form = new_file_form::none;
  forget_live(file);
  errno = saved;
  return result;
}

void keep_new_file(new_file& file) {
  // The form first: a signal in between finds nothing live to remove.
  file.form = new_file_form::none;
  forget_live(file);
}

void discard_new_file(new_file& file) {
  const termination_signals_held held;
  discard(file);
}
