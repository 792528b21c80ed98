#include "install/new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "install/pending.h"
#include "platform/err.h"

namespace {

constexpr char TEMP_NAME[] = "INS@XXXXXX";
constexpr std::size_t RANDOM_CHARACTERS = 6;
constexpr int TEMP_NAME_ATTEMPTS = 100;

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
// behind /proc/self/fd/N.  Once refused, the second form is used at once.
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

// The unnamed file linked under a free temporary name beside target,
// recorded as pending until the rename takes it.
void link_under_temp_name(new_file& file, const char* target) {
  make_temp_template(target, file.path);
  char* const random_part = file.path + std::strlen(file.path) - RANDOM_CHARACTERS;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    fill_random_characters(random_part);
    if (link_descriptor(file.fd, file.path) == 0) {
      pending().file_to_remove = file.path;
      return;
    }
    if (errno != EEXIST) break;
  }
  report::err(EX_OSERR, "%s", file.path);
}

void rename_into_place(new_file& file, const char* target) {
  if (rename(file.path, target) != 0) report::err(EX_OSERR, "rename: %s to %s", file.path, target);
  pending().file_to_remove = nullptr;
  file.path[0] = '\0';
}

}  // namespace

void make_temp_template(const char* target, char* temp_path) {
  const char* slash = std::strrchr(target, '/');
  const std::size_t keep = slash != nullptr ? static_cast<std::size_t>(slash - target) + 1 : 0;
  if (keep + sizeof TEMP_NAME > PATH_BUFFER_SIZE)
    report::errc(EX_OSERR, ENAMETOOLONG, "%.*s%s", static_cast<int>(keep), target, TEMP_NAME);
  std::memcpy(temp_path, target, keep);
  std::memcpy(temp_path + keep, TEMP_NAME, sizeof TEMP_NAME);
}

void create_new_file(const char* target, new_file& file) {
  char directory[PATH_BUFFER_SIZE];
  if (directory_of(target, directory)) {
    file.fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file.fd >= 0) {
      file.unnamed = true;
      return;
    }
  }
  // A file system without unnamed files refuses them; any other refusal
  // is met again, and reported, by the named file.
  make_temp_template(target, file.path);
  file.fd = mkostemp(file.path, O_CLOEXEC);
  if (file.fd < 0) report::err(EX_OSERR, "%s", file.path);
  pending().file_to_remove = file.path;
}

const char* new_file_name(const new_file& file, const char* target) {
  return file.path[0] != '\0' ? file.path : target;
}

void publish_new_file(new_file& file, const char* target, bool target_existed) {
  if (file.unnamed) {
    if (!target_existed) {
      if (link_descriptor(file.fd, target) == 0) return;
      if (errno != EEXIST) report::err(EX_OSERR, "%s", target);
      // The name appeared since the target was examined: replaced below.
    }
    link_under_temp_name(file, target);
  }
  rename_into_place(file, target);
}
