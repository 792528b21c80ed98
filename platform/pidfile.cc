#include "platform/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/eftype.h"
#include "platform/number.h"

struct pidfh {
  int fd = -1;
  int dir_fd = -1;  // the file's directory, so removal works after a chdir
  dev_t dev = 0;
  ino_t ino = 0;
  char name[NAME_MAX + 1] = {};
};

namespace {

void close_keeping_errno(int fd) {
  if (fd < 0) return;
  int saved = errno;
  close(fd);
  errno = saved;
}

// Reads the holder's id; 0 while the file is still empty or holds no number.
pid_t read_pid(int fd) {
  char text[32];
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  std::uint64_t value = 0;
  if (parse_number(text, 10, number_end::prefix, INT_MAX, &value) != 0) return 0;
  return static_cast<pid_t>(value);
}

// The holder may have locked the file but not written its id yet.
// Half a second in all, in steps of 5 ms.
constexpr int HOLDER_WAIT_STEPS = 100;
constexpr long HOLDER_WAIT_STEP_NS = 5 * 1000 * 1000;

pid_t wait_for_holder_pid(int fd) {
  for (int attempt = 0; attempt < HOLDER_WAIT_STEPS; ++attempt) {
    pid_t pid = read_pid(fd);
    if (pid != 0) return pid;
    timespec pause{0, HOLDER_WAIT_STEP_NS};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

// Splits path into its directory (opened) and its last component.
bool open_directory(const char* path, pidfh& handle) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  size_t base_len = std::strlen(base);
  if (base_len == 0) {
    errno = EISDIR;
    return false;
  }
  if (base_len > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(handle.name, base, base_len + 1);
  if (slash == nullptr) {
    handle.dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else {
    size_t dir_len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (dir_len >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    char dir[PATH_MAX];
    std::memcpy(dir, path, dir_len);
    dir[dir_len] = '\0';
    handle.dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  return handle.dir_fd >= 0;
}

// True when the name in the directory still is the file behind fd.
bool name_is_ours(const pidfh& handle) {
  struct stat by_name;
  if (fstatat(handle.dir_fd, handle.name, &by_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return by_name.st_dev == handle.dev && by_name.st_ino == handle.ino;
}

// The holder of the locked file `fd` (open for writing only, status
// locked), as its id or 0.  Its name is opened again to read it, and used
// only while it still is that file; a FIFO put there is not waited on.
pid_t holder_of(const pidfh& handle, int fd, const struct stat& locked) {
  int reader =
      openat(handle.dir_fd, handle.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat status;
  if (reader >= 0 && (fstat(reader, &status) != 0 || status.st_dev != locked.st_dev ||
                      status.st_ino != locked.st_ino)) {
    close(reader);
    reader = -1;
  }
  pid_t holder = wait_for_holder_pid(reader >= 0 ? reader : fd);
  if (reader >= 0) close(reader);
  return holder;
}

// One try at the file under the handle's name: 1 with it locked in
// handle->fd, 0 when the name no longer leads to the file locked (try
// again), -1 with errno.
int lock_once(pidfh* handle, mode_t mode, pid_t* other_pid) {
  // No O_TRUNC: a second instance must not wipe the running one's id.  No
  // symbolic link is followed, so a planted link cannot redirect the write.
  int fd = openat(handle->dir_fd, handle->name,
                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  // A file someone else prepared (in a directory others may write) is not
  // used: its owner could rewrite the id or hold the lock.
  int refusal = !S_ISREG(st.st_mode)                         ? EFTYPE
                : st.st_uid != geteuid() || st.st_nlink != 1 ? ENOTOURS
                                                             : 0;
  if (refusal == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    refusal = errno;
    if (refusal == EWOULDBLOCK) {
      if (other_pid != nullptr) *other_pid = holder_of(*handle, fd, st);
      refusal = EEXIST;
    }
  }
  if (refusal != 0) {
    close(fd);
    errno = refusal;
    return -1;
  }
  handle->fd = fd;
  handle->dev = st.st_dev;
  handle->ino = st.st_ino;
  if (!name_is_ours(*handle)) {
    close(fd);
    handle->fd = -1;
    return 0;
  }
  // Ours now: an older run's id must not show while ours is not written.
  if (ftruncate(fd, 0) != 0) {
    close_keeping_errno(fd);
    handle->fd = -1;
    return -1;
  }
  return 1;  // O_NONBLOCK stays: it changes nothing for a regular file
}

// Closes and frees the handle, leaving the file in place.
int close_handle(pidfh* handle) {
  int result = 0;
  if (handle->fd >= 0 && close(handle->fd) != 0) result = -1;
  int saved = errno;
  if (handle->dir_fd >= 0) close(handle->dir_fd);
  delete handle;
  errno = saved;
  return result;
}

}  // namespace

pidfh* pidfile_open(const char* path, mode_t mode, pid_t* other_pid) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  pidfh* handle = new (std::nothrow) pidfh;
  if (handle == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!open_directory(path, *handle)) {
    close_keeping_errno(handle->dir_fd);
    delete handle;
    return nullptr;
  }
  // Another instance may remove the file between our open and our lock; then
  // the lock is on a file nobody sees, so open again.
  int taken;
  while ((taken = lock_once(handle, mode, other_pid)) == 0) {
  }
  if (taken == 1) return handle;
  close_keeping_errno(handle->dir_fd);
  delete handle;
  return nullptr;
}

int pidfile_write(pidfh* handle) {
  if (handle == nullptr) return 0;
  char text[32];
  int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(handle->fd, 0) != 0) return -1;
  ssize_t written = pwrite(handle->fd, text, static_cast<size_t>(len), 0);
  if (written < 0) return -1;
  if (written != len) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int pidfile_truncate(pidfh* handle) {
  if (handle == nullptr) return 0;
  if (ftruncate(handle->fd, 0) != 0) return -1;
  if (lseek(handle->fd, 0, SEEK_SET) == -1) return -1;
  return 0;
}

int pidfile_remove(pidfh* handle) {
  if (handle == nullptr) return 0;
  int result = 0;
  if (name_is_ours(*handle) && unlinkat(handle->dir_fd, handle->name, 0) != 0) result = -1;
  int saved = errno;
  close_handle(handle);
  if (result != 0) errno = saved;
  return result;
}
