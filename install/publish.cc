#include "install/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The new file a fatal report must discard: file-scope because the report
// ends the process from wherever it is made, and finds the file only here.
// One install runs at a time, so there is at most one.
new_file* live_file = nullptr;

void discard_live_file() {
  if (live_file != nullptr) discard_new_file(*live_file);
}

void set_live(new_file& file, new_file_form form) {
  file.form = form;
  live_file = &file;
  report::set_fatal_cleanup(discard_live_file);
}

void set_done(new_file& file) {
  file.form = new_file_form::none;
  if (live_file == &file) live_file = nullptr;
}

// The name beside target: everything after its last "/" becomes
// "INS@XXXXXX".  A name that would not fit is refused (ENAMETOOLONG, 71)
// rather than cut, since a cut name could put the file somewhere else.
void make_temp_template(const char* target, char* temp_path) {
  const char* slash = std::strrchr(target, '/');
  const std::size_t keep = slash != nullptr ? static_cast<std::size_t>(slash - target) + 1 : 0;
  if (keep + sizeof TEMP_NAME > PATH_BUFFER_SIZE)
    report::errc(STATUS_SYSTEM, ENAMETOOLONG, "%.*s%s", static_cast<int>(keep), target, TEMP_NAME);
  std::memcpy(temp_path, target, keep);
  std::memcpy(temp_path + keep, TEMP_NAME, sizeof TEMP_NAME);
}

// Six characters of [A-Za-z0-9], random enough that two installers beside
// each other rarely meet; a name taken is simply tried again.
void fill_random_characters(char* at) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
  for (std::size_t i = 0; i < RANDOM_CHARACTERS; ++i)
    at[i] = ALPHABET[bytes[i] % (sizeof ALPHABET - 1)];
}

// Makes something under a free temporary name beside target, left in
// temp_path: make(name) returns 0, or -1 with errno, EEXIST for a name
// taken, which is tried again with other characters.
template <typename Make>
int make_under_temp_name(const char* target, char* temp_path, Make make) {
  make_temp_template(target, temp_path);
  char* const random_part = temp_path + std::strlen(temp_path) - RANDOM_CHARACTERS;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    fill_random_characters(random_part);
    if (make(temp_path) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The directory part of target ("." for a bare name); false when it does
// not fit the buffer.
bool directory_of(const char* target, char* directory) {
  const char* slash = std::strrchr(target, '/');
  if (slash == nullptr) {
    std::strcpy(directory, ".");
    return true;
  }
  const std::size_t length = slash == target ? 1 : static_cast<std::size_t>(slash - target);
  if (length >= PATH_BUFFER_SIZE) return false;
  std::memcpy(directory, target, length);
  directory[length] = '\0';
  return true;
}

// linkat names a descriptor itself with AT_EMPTY_PATH only for a process
// that may read any file (CAP_DAC_READ_SEARCH); others link the file
// behind /proc/self/fd/N.  The refusal does not change within a run: once
// met, the second form is used at once (file-scope for that reason).
bool empty_path_refused = false;

int link_descriptor(int fd, const char* name) {
  if (!empty_path_refused) {
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    empty_path_refused = true;
  }
  char through_proc[64];
  std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, through_proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// The strip directory, once it holds nothing: removed only while its name
// still is our directory (someone else's under it is not ours to remove).
void remove_strip_directory(new_file& file) {
  empty_strip_directory(file);
  struct stat by_name;
  if (lstat(file.temp_path, &by_name) == 0 && by_name.st_dev == file.directory_dev &&
      by_name.st_ino == file.directory_ino)
    (void)rmdir(file.temp_path);
  (void)close(file.directory_fd);
  file.directory_fd = -1;
}

// The temporary name takes the target's place in one step.
void rename_over_target(new_file& file, const char* target) {
  const int result = file.form == new_file_form::strip_directory
                         ? renameat(file.directory_fd, file.file_name, AT_FDCWD, target)
                         : rename(file.temp_path, target);
  if (result != 0) {
    report::err(STATUS_SYSTEM, "rename: %s to %s", new_file_name(file, target), target);
  }
  file.old_target.release();
  if (file.form == new_file_form::strip_directory) remove_strip_directory(file);
}

}  // namespace

void create_new_file(const char* target, new_file& file) {
  char directory[PATH_BUFFER_SIZE];
  if (directory_of(target, directory)) {
    file.fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file.fd >= 0) {
      file.form = new_file_form::unnamed;
      return;
    }
  }
  // A file system without unnamed files refuses them; any other refusal
  // is met again, and reported, by the named file.
  const int made = make_under_temp_name(target, file.temp_path, [&](const char* name) {
    file.fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return file.fd >= 0 ? 0 : -1;
  });
  if (made != 0) report::err(STATUS_SYSTEM, "%s", file.temp_path);
  set_live(file, new_file_form::named);
}

void create_strip_directory(const char* target, new_file& file) {
  const int made = make_under_temp_name(target, file.temp_path,
                                        [](const char* name) { return mkdir(name, 0700); });
  if (made != 0) report::err(STATUS_SYSTEM, "%s", file.temp_path);
  set_live(file, new_file_form::strip_directory);
  // Not close-on-exec: the strip program reaches the directory through it.
  file.directory_fd = open(file.temp_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (file.directory_fd < 0) report::err(STATUS_SYSTEM, "%s", file.temp_path);
  struct stat status;
  if (fstat(file.directory_fd, &status) != 0) report::err(STATUS_SYSTEM, "%s", file.temp_path);
  // What this process made is its own and closed to others (the umask can
  // only take bits away); anything else under the name now was put there
  // by someone else.
  if (status.st_uid != geteuid() || (status.st_mode & 07777) != 0700)
    report::errx(STATUS_SYSTEM, "%s: replaced by another user", file.temp_path);
  file.directory_dev = status.st_dev;
  file.directory_ino = status.st_ino;

  const char* slash = std::strrchr(target, '/');
  file.file_name = slash != nullptr ? slash + 1 : target;
  const int built =
      std::snprintf(file.file_path, sizeof file.file_path, "%s/%s", file.temp_path, file.file_name);
  if (built < 0 || static_cast<std::size_t>(built) >= sizeof file.file_path)
    report::errc(STATUS_SYSTEM, ENAMETOOLONG, "%s/%s", file.temp_path, file.file_name);
}

int create_in_strip_directory(const new_file& file) {
  const int fd = openat(file.directory_fd, file.file_name,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) report::err(STATUS_SYSTEM, "%s", file.file_path);
  return fd;
}

void empty_strip_directory(const new_file& file) {
  const int listing_fd = dup(file.directory_fd);
  if (listing_fd < 0) return;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    (void)close(listing_fd);
    return;
  }
  // The copy shares the directory's read position with the original.
  rewinddir(listing);
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (unlinkat(file.directory_fd, name, 0) != 0 && errno == EISDIR)
      (void)unlinkat(file.directory_fd, name, AT_REMOVEDIR);
  }
  (void)closedir(listing);
}

int create_hard_link(const char* from_name, const char* target) {
  return linkat(AT_FDCWD, from_name, AT_FDCWD, target, AT_SYMLINK_FOLLOW);
}

// AT_SYMLINK_FOLLOW: the target names the file the source names, as the
// digest in the log entry says, not a second name of a symbolic link.
int create_hard_link_name(const char* from_name, const char* target, new_file& file) {
  if (make_under_temp_name(target, file.temp_path, [&](const char* name) {
        return linkat(AT_FDCWD, from_name, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
      }) != 0)
    return -1;
  set_live(file, new_file_form::link_name);
  return 0;
}

int create_symbolic_link_name(const char* link_text, const char* target, new_file& file) {
  if (make_under_temp_name(target, file.temp_path,
                           [&](const char* name) { return symlink(link_text, name); }) != 0)
    return -1;
  set_live(file, new_file_form::link_name);
  return 0;
}

const char* new_file_name(const new_file& file, const char* target) {
  if (file.form == new_file_form::strip_directory) return file.file_path;
  return file.temp_path[0] != '\0' ? file.temp_path : target;
}

void make_way(new_file& file, const char* target, const struct stat* examined) {
  if (examined == nullptr) return;
  if (S_ISDIR(examined->st_mode)) {
    if (rmdir(target) == -1) report::err(STATUS_SYSTEM, "%s", target);
    return;
  }
  // Links and other kinds of file carry no flags.
  if (S_ISREG(examined->st_mode)) file.old_target.take_off(target, *examined);
}

void publish_new_file(new_file& file, const char* target, bool target_existed) {
  if (file.form == new_file_form::unnamed) {
    if (!target_existed) {
      if (link_descriptor(file.fd, target) == 0) {
        file.published_name = target;
        set_live(file, new_file_form::published);
        return;
      }
      if (errno != EEXIST) report::err(STATUS_SYSTEM, "%s", target);
      // The name appeared since the target was examined: replaced below.
    }
    if (make_under_temp_name(target, file.temp_path,
                             [&](const char* name) { return link_descriptor(file.fd, name); }) != 0)
      report::err(STATUS_SYSTEM, "%s", file.temp_path);
    set_live(file, new_file_form::named);
  }
  rename_over_target(file, target);
  file.temp_path[0] = '\0';
  file.published_name = target;
  set_live(file, new_file_form::published);
}

int publish_link(new_file& file, const char* target) {
  const int result = rename(file.temp_path, target);
  const int saved = errno;
  if (result != 0) file.old_target.put_back();
  file.old_target.release();
  // Also needed after a successful rename: when both names already named
  // one file, rename leaves both in place.
  (void)unlink(file.temp_path);
  file.temp_path[0] = '\0';
  set_done(file);
  errno = saved;
  return result;
}

void keep_new_file(new_file& file) {
  file.published_name = nullptr;
  set_done(file);
}

void discard_new_file(new_file& file) {
  // Flags first: the old target is then as it was before the run, whatever
  // else fails to go.
  file.old_target.put_back();
  file.old_target.release();
  switch (file.form) {
    case new_file_form::named:
    case new_file_form::link_name:
      (void)unlink(file.temp_path);
      break;
    case new_file_form::strip_directory:
      if (file.directory_fd >= 0) {
        remove_strip_directory(file);
      } else {
        (void)rmdir(file.temp_path);  // made, but never opened
      }
      break;
    case new_file_form::published:
      // A file that cannot get the flags asked for is not left in place.
      (void)unlink(file.published_name);
      break;
    case new_file_form::none:
    case new_file_form::unnamed:
      break;
  }
  file.temp_path[0] = '\0';
  set_done(file);
}
