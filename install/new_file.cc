#include "install/new_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

constexpr char TEMP_NAME[] = "INS@XXXXXX";
constexpr std::size_t RANDOM_CHARACTERS = 6;
constexpr int TEMP_NAME_ATTEMPTS = 100;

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

// How deep the removal of a strip directory goes, and each level's
// listing buffer on the stack: a strip program has no reason for more than
// a level or two, and 16 levels of 2 KiB fit any stack a signal handler
// runs on here.  What lies deeper stays, and the strip directory with it.
constexpr int REMOVAL_DEPTH = 16;
constexpr std::size_t LISTING_BUFFER_SIZE = 2048;

void remove_entries(int directory_fd, int depth);

// One entry of a directory: unlinked, or, when it is a directory, emptied
// through a descriptor of its own and removed.  A symbolic link is never
// followed: unlinkat removes the link itself, and a directory swapped for
// a link meanwhile is not opened (O_NOFOLLOW).  true when it went.
bool remove_entry(int directory_fd, const char* name, int depth) {
  if (unlinkat(directory_fd, name, 0) == 0) return true;
  if (errno != EISDIR || depth >= REMOVAL_DEPTH) return false;
  const int inner_fd = openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner_fd < 0) return false;
  remove_entries(inner_fd, depth + 1);
  (void)close(inner_fd);
  return unlinkat(directory_fd, name, AT_REMOVEDIR) == 0;
}

// Everything in the directory (its descriptor is ours, read from its
// start) removed with system calls alone, getdents64 into a buffer on the
// stack, so that a signal handler may do it too.  A pass that removed
// something is followed by another from the start: a listing read while
// its names go may skip some.  Each pass removes a name, so the passes end.
void remove_entries(int directory_fd, int depth) {
  alignas(8) char entries[LISTING_BUFFER_SIZE];
  for (bool removed = true; removed;) {
    removed = false;
    if (lseek(directory_fd, 0, SEEK_SET) != 0) return;
    for (;;) {
      const long count = syscall(SYS_getdents64, directory_fd, entries, sizeof entries);
      if (count <= 0) break;
      for (long at = 0; at < count;) {
        // struct linux_dirent64: inode, offset, record length, type, name.
        unsigned short length = 0;
        std::memcpy(&length, entries + at + 16, sizeof length);
        const char* name = entries + at + 19;
        at += length;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (remove_entry(directory_fd, name, depth)) removed = true;
      }
    }
  }
}

// Everything in the strip directory, its subdirectories too.  Listed
// through a descriptor of its own: the strip program shares the offset of
// the one it was given.
void remove_directory_entries(int directory_fd) {
  const int listing_fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  remove_entries(listing_fd, 0);
  (void)close(listing_fd);
}

// linkat names a descriptor itself with AT_EMPTY_PATH only for a process
// that may read any file (CAP_DAC_READ_SEARCH); others link the file
// behind /proc/self/fd/N.  The refusal does not change within a run: once
// met, the second form is used at once (file-scope for that reason).
std::atomic<bool> empty_path_refused{false};

int link_descriptor(int fd, int dir_fd, const char* name) {
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    empty_path_refused.store(true, std::memory_order_relaxed);
  }
  char through_proc[64];
  std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, through_proc, dir_fd, name, AT_SYMLINK_FOLLOW);
}

}  // namespace

new_file::~new_file() {
  assert(form_ == form::none && "a new file neither kept nor discarded");
  discard();
}

new_file::new_file(new_file&& other) noexcept {
  *this = std::move(other);
}

new_file& new_file::operator=(new_file&& other) noexcept {
  if (this == &other) return *this;
  discard();
  const live_set_held held;
  form_ = std::exchange(other.form_, form::none);
  fd_ = std::move(other.fd_);
  std::memcpy(temp_name_, other.temp_name_, sizeof temp_name_);
  other.temp_name_[0] = '\0';
  place_ = other.place_;
  directory_fd_ = std::move(other.directory_fd_);
  directory_dev_ = other.directory_dev_;
  directory_ino_ = other.directory_ino_;
  strip_program_ = std::exchange(other.strip_program_, -1);
  old_target_ = std::exchange(other.old_target_, unprotected_target{});
  live_ = std::move(other.live_);
  live_.follow(held, this);
  failure_ = std::move(other.failure_);
  failure_has_error_ = other.failure_has_error_;
  return *this;
}

int new_file::fail(std::string text, bool has_error) {
  const int saved = errno;
  failure_ = std::move(text);
  failure_has_error_ = has_error;
  errno = saved;
  return -1;
}

// Enters the live set, if it is not there yet; -1 with errno ECANCELED
// once the run is ending, EMFILE with too many new files at once.
int new_file::enter(const live_set_held& held) {
  if (!live_.entered()) live_ = enter_live_set(held, this, remove_live);
  return live_.entered() ? 0 : -1;
}

// Makes something under a free temporary name in the target's directory,
// left in temp_name_, and enters it in the live set (if it is not there
// yet) as the form made: make(name) returns 0, or -1 with errno, EEXIST for
// a name taken, which is tried again with other characters.
template <typename Make>
int new_file::make_under_temp_name(const live_set_held& held, form made, Make make) {
  const bool entered_before = live_.entered();
  if (enter(held) != 0) return fail(place_->path);
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    fill_temp_name(temp_name_);
    if (make(temp_name_) == 0) {
      form_ = made;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  fail(place_->path);
  if (!entered_before) live_.leave(held);
  return -1;
}

int new_file::create(const target_place& place, mode_t mode) {
  place_ = &place;
  fd_.reset(openat(place.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (fd_.get() >= 0) {
    form_ = form::unnamed;  // nothing of it can stay behind yet
    return 0;
  }
  const live_set_held held;
  // A file system without unnamed files refuses them; any other refusal
  // is met again, and reported, by the named file.
  return make_under_temp_name(held, form::named, [&](const char* name) {
    fd_.reset(openat(place.dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd_.get() >= 0 ? 0 : -1;
  });
}

int new_file::create_strip_directory(const target_place& place) {
  place_ = &place;
  const live_set_held held;  // also while the descriptor is set
  if (make_under_temp_name(held, form::strip_directory, [&](const char* name) {
        return mkdirat(place.dir_fd, name, 0700);
      }) != 0)
    return -1;
  // Close-on-exec: only the strip program for this file gets it (strip
  // programs of other files run at the same time).
  directory_fd_.reset(
      openat(place.dir_fd, temp_name_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (directory_fd_.get() < 0 || fstat(directory_fd_.get(), &status) != 0) return fail(place.path);
  // What this process made is its own and closed to others (the umask can
  // only take bits away); anything else under the name now was put there
  // by someone else: its identity stays unknown, so that no clean-up
  // removes it as ours.
  if (status.st_uid != geteuid() || (status.st_mode & 07777) != 0700) {
    errno = 0;
    return fail(std::string(place.path) + ": the strip directory was replaced by another user",
                false);
  }
  directory_dev_ = status.st_dev;
  directory_ino_ = status.st_ino;
  return 0;
}

// AT_SYMLINK_FOLLOW: the target names the file the source names, as the
// digest in the log entry says, not a second name of a symbolic link.
int new_file::create_hard_link(const char* from_name, const target_place& place) {
  place_ = &place;
  const live_set_held held;
  return make_under_temp_name(held, form::link_name, [&](const char* name) {
    return linkat(AT_FDCWD, from_name, place.dir_fd, name, AT_SYMLINK_FOLLOW);
  });
}

int new_file::create_symbolic_link(const char* link_text, const target_place& place) {
  place_ = &place;
  const live_set_held held;
  return make_under_temp_name(held, form::link_name, [&](const char* name) {
    return symlinkat(link_text, place.dir_fd, name);
  });
}

int link_under_target_name(const char* from_name, const target_place& place) {
  return linkat(AT_FDCWD, from_name, place.dir_fd, place.name, AT_SYMLINK_FOLLOW);
}

int new_file::stat_followed(struct stat* reached) const {
  return fstatat(place_->dir_fd, temp_name_, reached, 0);
}

int new_file::create_in_strip_directory() {
  // Under the lock: a clean-up removing the directory at the same time
  // must not find a file appearing in it after it emptied it.
  const live_set_held held;
  if (held.closing()) {
    errno = ECANCELED;
    return fail(place_->path);
  }
  const int fd = openat(directory_fd_.get(), place_->name,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(place_->path);
  return fd;
}

void new_file::empty_strip_directory() {
  remove_directory_entries(directory_fd_.get());
}

void new_file::set_strip_program(const live_set_held&, pid_t program) {
  strip_program_ = program;
}

bool new_file::is_strip_directory(const struct stat& status) const {
  return status.st_dev == directory_dev_ && status.st_ino == directory_ino_;
}

std::string new_file::temporary_path() const {
  if (form_ == form::strip_directory) return ::shown_name(*place_, temp_name_) + "/" + place_->name;
  if (temp_name_[0] != '\0') return ::shown_name(*place_, temp_name_);
  return place_->path;
}

int new_file::make_way(const struct stat* examined) {
  if (examined == nullptr) return 0;
  if (S_ISDIR(examined->st_mode)) {
    if (unlinkat(place_->dir_fd, place_->name, AT_REMOVEDIR) == 0) return 0;
    return fail(place_->path);
  }
  // Links and other kinds of file carry no flags.  The flags come back on
  // failure, also for an unnamed file.
  if (S_ISREG(examined->st_mode)) {
    const live_set_held held;
    if (enter(held) != 0) return fail(place_->path);
    old_target_.take_off(*place_, *examined);
  }
  return 0;
}

int new_file::link_unnamed_under_temp_name(const live_set_held& held) {
  return make_under_temp_name(held, form::named, [&](const char* name) {
    return link_descriptor(fd_.get(), place_->dir_fd, name);
  });
}

// The temporary name takes the target's place in one step.
int new_file::rename_over_target() {
  const bool in_directory = form_ == form::strip_directory;
  if (renameat(in_directory ? directory_fd_.get() : place_->dir_fd,
               in_directory ? place_->name : temp_name_, place_->dir_fd, place_->name) != 0)
    return fail(std::string(place_->path) + ": rename");
  old_target_.release();
  if (in_directory) remove_strip_directory();
  temp_name_[0] = '\0';
  form_ = form::in_place;
  return 0;
}

int new_file::name(bool target_existed) {
  const live_set_held held;
  if (form_ == form::unnamed) {
    if (enter(held) != 0) return fail(place_->path);
    if (!target_existed) {
      if (link_descriptor(fd_.get(), place_->dir_fd, place_->name) == 0) {
        form_ = form::in_place;
        return 0;
      }
      if (errno != EEXIST) return fail(place_->path);
      // The name appeared since the target was examined: replaced below.
    }
    if (link_unnamed_under_temp_name(held) != 0) return -1;
  }
  return rename_over_target();
}

int new_file::name_link() {
  const live_set_held held;
  const int result = renameat(place_->dir_fd, temp_name_, place_->dir_fd, place_->name);
  const int saved = errno;
  if (result != 0) old_target_.put_back();
  old_target_.release();
  // Also needed after a successful rename: when both names already named
  // one file, rename leaves both in place.
  (void)unlinkat(place_->dir_fd, temp_name_, 0);
  temp_name_[0] = '\0';
  form_ = form::none;
  live_.leave(held);
  errno = saved;
  return result;
}

unique_fd new_file::take_descriptor() {
  assert(form_ == form::none && "the descriptor of a file still live");
  return std::move(fd_);
}

void new_file::keep() {
  const live_set_held held;
  form_ = form::none;
  live_.leave(held);
}

void new_file::discard() {
  if (form_ == form::none && !live_.entered()) return;
  const int saved = errno;
  {
    const live_set_held held;
    old_target_.put_back();
    old_target_.release();
    if (form_ == form::strip_directory) {
      end_strip_program();
      strip_program_ = -1;
      remove_strip_directory();
    } else {
      remove_live_names(true);
    }
    temp_name_[0] = '\0';
    form_ = form::none;
    live_.leave(held);
  }
  fd_.reset();
  errno = saved;
}

// A running strip program is ended first, with its process group (the
// jobs it started, a `sleep` in its background): none may write into a
// directory being removed, or outlive the run.
void new_file::end_strip_program() const {
  if (strip_program_ <= 0) return;
  if (kill(-strip_program_, SIGKILL) != 0) (void)kill(strip_program_, SIGKILL);
  (void)waitpid(strip_program_, nullptr, 0);
}

// The strip directory's entries and then itself: the directory only while
// its name still is our directory (someone else's under it is not ours to
// remove).
void new_file::remove_strip_directory_names() const {
  if (directory_fd_.get() >= 0) {
    remove_directory_entries(directory_fd_.get());
    struct stat by_name;
    if (fstatat(place_->dir_fd, temp_name_, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        is_strip_directory(by_name))
      (void)unlinkat(place_->dir_fd, temp_name_, AT_REMOVEDIR);
  } else {
    (void)unlinkat(place_->dir_fd, temp_name_, AT_REMOVEDIR);  // made, not opened
  }
}

void new_file::remove_strip_directory() {
  remove_strip_directory_names();
  directory_fd_.reset();
}

// Removes the names of what is live, with system calls alone, leaving the
// record and its descriptors as they are: the end of the process uses it
// for files other threads are still working on.  A file in place, which
// is only waiting for its flags, goes after a failure (it must not stay
// without them) and stays after a signal (it is whole and in place).
void new_file::remove_live_names(bool in_place_goes) const {
  switch (form_) {
    case form::named:
    case form::link_name:
      (void)unlinkat(place_->dir_fd, temp_name_, 0);
      break;
    case form::strip_directory:
      end_strip_program();
      remove_strip_directory_names();
      break;
    case form::in_place:
      if (in_place_goes) (void)unlinkat(place_->dir_fd, place_->name, 0);
      break;
    case form::none:
    case form::unnamed:
      break;
  }
}

void new_file::remove_live(void* owner, bool after_failure) {
  const new_file& file = *static_cast<const new_file*>(owner);
  file.old_target_.put_back();
  file.remove_live_names(after_failure);
}
