// File flags on Linux inode attributes.  The inode's attribute word carries
// more than the three bits named here (ext4 marks every file as using
// extents), so it is always read first and only those three are changed.
#include "platform/fflags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/owners.h"

namespace {

struct flag_name {
  std::string_view set_name;
  std::string_view clear_name;
  unsigned long bit;
};

// Linux has one immutable and one append-only bit: the user and the system
// names both reach them.
constexpr std::array<flag_name, 10> FLAG_NAMES{{
    {"uchg", "nouchg", UF_IMMUTABLE},
    {"uimmutable", "nouimmutable", UF_IMMUTABLE},
    {"schg", "noschg", SF_IMMUTABLE},
    {"simmutable", "nosimmutable", SF_IMMUTABLE},
    {"schange", "noschange", SF_IMMUTABLE},
    {"uappnd", "nouappnd", UF_APPEND},
    {"uappend", "nouappend", UF_APPEND},
    {"sappnd", "nosappnd", SF_APPEND},
    {"sappend", "nosappend", SF_APPEND},
    {"nodump", "dump", UF_NODUMP},
}};

constexpr int INODE_BITS = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

bool is_separator(char c) {
  return c == ',' || c == ' ' || c == '\t';
}

int to_inode_bits(unsigned long flags) {
  int bits = 0;
  if (flags & (UF_IMMUTABLE | SF_IMMUTABLE)) bits |= FS_IMMUTABLE_FL;
  if (flags & (UF_APPEND | SF_APPEND)) bits |= FS_APPEND_FL;
  if (flags & UF_NODUMP) bits |= FS_NODUMP_FL;
  return bits;
}

std::uint32_t from_inode_bits(int bits) {
  std::uint32_t flags = 0;
  if (bits & FS_IMMUTABLE_FL) flags |= SF_IMMUTABLE;
  if (bits & FS_APPEND_FL) flags |= SF_APPEND;
  if (bits & FS_NODUMP_FL) flags |= UF_NODUMP;
  return flags;
}

// The errors of a file system that keeps no attributes.
bool no_attributes(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS;
}

bool has_attributes(mode_t mode) {
  return S_ISREG(mode) || S_ISDIR(mode);
}

// Opens a regular file or directory for its attributes.  O_NOFOLLOW,
// O_NONBLOCK and O_NOCTTY keep the open from landing on a link, hanging on
// a FIFO or taking a terminal; to follow links the path is resolved first,
// so only its last, link-free component is opened.  -1 with errno, or
// EOPNOTSUPP for any other type of file.
int open_for_flags(const char* path, bool follow_links) {
  char resolved[PATH_MAX];
  if (follow_links) {
    if (::realpath(path, resolved) == nullptr) return -1;
    path = resolved;
  }
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // The link itself, seen without following it: it keeps no flags.
    if (errno == ELOOP) errno = EOPNOTSUPP;
    return -1;
  }
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!has_attributes(st.st_mode))
    error = EOPNOTSUPP;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Reads the attribute word of an open regular file or directory.
int read_inode_bits(int fd, int& bits) {
  if (::ioctl(fd, FS_IOC_GETFLAGS, &bits) != 0) {
    if (no_attributes(errno)) errno = EOPNOTSUPP;
    return -1;
  }
  return 0;
}

int set_flags(int fd, unsigned long flags) {
  int bits = 0;
  if (read_inode_bits(fd, bits) != 0) return -1;
  int wanted = (bits & ~INODE_BITS) | to_inode_bits(flags);
  // Nothing to change: no call that could need a privilege.
  if (wanted == bits) return 0;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) {
    if (no_attributes(errno)) errno = EOPNOTSUPP;
    return -1;
  }
  return 0;
}

}  // namespace

int strtofflags(char** text, unsigned long* set, unsigned long* clear) {
  unsigned long set_bits = 0;
  unsigned long clear_bits = 0;
  char* p = *text;
  for (;;) {
    while (is_separator(*p)) ++p;
    if (*p == '\0') break;
    char* word = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    std::string_view name(word, static_cast<std::size_t>(p - word));
    bool known = false;
    for (const flag_name& entry : FLAG_NAMES) {
      // The later of two contrary words wins.
      if (name == entry.set_name) {
        set_bits |= entry.bit;
        clear_bits &= ~entry.bit;
        known = true;
        break;
      }
      if (name == entry.clear_name) {
        clear_bits |= entry.bit;
        set_bits &= ~entry.bit;
        known = true;
        break;
      }
    }
    if (!known) {
      *text = word;
      return 1;
    }
  }
  if (set != nullptr) *set = set_bits;
  if (clear != nullptr) *clear = clear_bits;
  return 0;
}

int chflags(const char* path, unsigned long flags) {
  unique_fd file(open_for_flags(path, true));
  if (file.get() < 0) return -1;
  return set_flags(file.get(), flags);
}

int fchflags(int fd, unsigned long flags) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!has_attributes(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return set_flags(fd, flags);
}

uint32_t path_file_flags(const char* path, bool follow_links) {
  int saved = errno;
  unique_fd file(open_for_flags(path, follow_links));
  int bits = 0;
  std::uint32_t flags = 0;
  if (file.get() >= 0 && read_inode_bits(file.get(), bits) == 0) flags = from_inode_bits(bits);
  // Only a value is asked for here: leave errno as the caller had it.
  errno = saved;
  return flags;
}

uint32_t fd_file_flags(int fd) {
  int saved = errno;
  struct stat st;
  const bool has_flags = ::fstat(fd, &st) == 0 && has_attributes(st.st_mode);
  errno = saved;
  return has_flags ? known_file_flags(fd) : 0;
}

uint32_t known_file_flags(int fd) {
  int saved = errno;
  int bits = 0;
  std::uint32_t flags = 0;
  if (read_inode_bits(fd, bits) == 0) flags = from_inode_bits(bits);
  errno = saved;
  return flags;
}
