// File flags on Linux inode attributes (FS_IOC_GETFLAGS / FS_IOC_SETFLAGS).
//
// Linux has one immutable, one append-only and one no-dump bit.  Flag texts
// name them in the words they have always had: the user and the system
// names ("uchg", "schg") both reach the one immutable bit, and so on.  Where
// a file system keeps no attributes the flags read 0 and setting reports
// EOPNOTSUPP.
#pragma once

#include <linux/fs.h>
#include <sys/stat.h>

// The bits a flag text can name; every value here is made of them.
constexpr unsigned long FILE_FLAG_BITS = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

// Parses a comma-separated list of flag names ("uchg,nodump", "noschg").
// Names set bits in *set, "no" forms set bits in *clear (either may be null).
// Returns 0, or -1 with errno EINVAL and *text left on the word that is no
// flag name.
int strtofflags(char** text, unsigned long* set, unsigned long* clear);

// Replaces the flags of the regular file or directory open on fd: only the
// bits of FILE_FLAG_BITS are changed on the inode.  0, or -1 with errno
// (EOPNOTSUPP for another type of file or where no attributes are kept).
int fchflags(int fd, unsigned long flags);

// The flags of fd, known to be a regular file or directory: 0 where none
// are kept.  errno is left as it was.
unsigned long known_file_flags(int fd);

// The flags of a file as one status call can tell them.
struct flags_seen {
  bool known = false;  // false: read them with known_file_flags
  unsigned long flags = 0;
};

// fstat's record of fd and, where the file system reports all three
// flags with the status (statx's attributes), its flags, in one call.
// 0, or -1 with errno.
int fstat_with_flags(int fd, struct stat& status, flags_seen& seen);
