// File flags on Linux inode attributes.  The inode's attribute word carries
// more than the three bits flag texts name (ext4 marks every file as using
// extents), so it is always read first and only those three are changed.
#include "platform/fflags.h"

#include <linux/fs.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

struct flag_name {
  std::string_view set_name;
  std::string_view clear_name;
  unsigned long bit;
};

// The user and the system names both reach Linux's one immutable and one
// append-only bit.
constexpr std::array<flag_name, 10> FLAG_NAMES{{
    {"uchg", "nouchg", FS_IMMUTABLE_FL},
    {"uimmutable", "nouimmutable", FS_IMMUTABLE_FL},
    {"schg", "noschg", FS_IMMUTABLE_FL},
    {"simmutable", "nosimmutable", FS_IMMUTABLE_FL},
    {"schange", "noschange", FS_IMMUTABLE_FL},
    {"uappnd", "nouappnd", FS_APPEND_FL},
    {"uappend", "nouappend", FS_APPEND_FL},
    {"sappnd", "nosappnd", FS_APPEND_FL},
    {"sappend", "nosappend", FS_APPEND_FL},
    {"nodump", "dump", FS_NODUMP_FL},
}};

bool is_separator(char c) {
  return c == ',' || c == ' ' || c == '\t';
}

// The errors of a file system that keeps no attributes.
bool no_attributes(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS;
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
  int wanted = static_cast<int>((static_cast<unsigned long>(bits) & ~FILE_FLAG_BITS) |
                                (flags & FILE_FLAG_BITS));
  // Nothing to change: no call that could need a privilege.
  if (wanted == bits) return 0;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) {
    if (no_attributes(errno)) errno = EOPNOTSUPP;
    return -1;
  }
  return 0;
}

// statx names the three flags with the inode's own bits.
static_assert(STATX_ATTR_IMMUTABLE == FS_IMMUTABLE_FL && STATX_ATTR_APPEND == FS_APPEND_FL &&
              STATX_ATTR_NODUMP == FS_NODUMP_FL);

struct timespec timespec_of(const struct statx_timestamp& time) {
  return {time.tv_sec, static_cast<long>(time.tv_nsec)};
}

void copy_status(const struct statx& from, struct stat& to) {
  to = {};
  to.st_dev = makedev(from.stx_dev_major, from.stx_dev_minor);
  to.st_ino = from.stx_ino;
  to.st_mode = from.stx_mode;
  to.st_nlink = from.stx_nlink;
  to.st_uid = from.stx_uid;
  to.st_gid = from.stx_gid;
  to.st_rdev = makedev(from.stx_rdev_major, from.stx_rdev_minor);
  to.st_size = static_cast<off_t>(from.stx_size);
  to.st_blksize = static_cast<blksize_t>(from.stx_blksize);
  to.st_blocks = static_cast<blkcnt_t>(from.stx_blocks);
  to.st_atim = timespec_of(from.stx_atime);
  to.st_mtim = timespec_of(from.stx_mtime);
  to.st_ctim = timespec_of(from.stx_ctime);
}

}  // namespace

int fstat_with_flags(int fd, struct stat& status, flags_seen& seen) {
  seen = {};
  struct statx extended;
  // Anything statx cannot give in full is asked of fstat.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &extended) != 0 ||
      (extended.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS)
    return ::fstat(fd, &status);
  copy_status(extended, status);
  if ((extended.stx_attributes_mask & FILE_FLAG_BITS) == FILE_FLAG_BITS) {
    seen.known = true;
    seen.flags = extended.stx_attributes & FILE_FLAG_BITS;
  }
  return 0;
}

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
      errno = EINVAL;
      return -1;
    }
  }
  if (set != nullptr) *set = set_bits;
  if (clear != nullptr) *clear = clear_bits;
  return 0;
}

int fchflags(int fd, unsigned long flags) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return set_flags(fd, flags);
}

unsigned long known_file_flags(int fd) {
  const int saved = errno;
  int bits = 0;
  unsigned long flags = 0;
  if (read_inode_bits(fd, bits) == 0) flags = static_cast<unsigned long>(bits) & FILE_FLAG_BITS;
  errno = saved;
  return flags;
}
