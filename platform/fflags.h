// File flags on Linux inode attributes (FS_IOC_GETFLAGS / FS_IOC_SETFLAGS).
//
// Linux has one immutable, one append-only and one no-dump bit; the user and
// system names both map onto them, and reading maps them back as
// SF_IMMUTABLE, SF_APPEND and UF_NODUMP.  Where a file system keeps no
// attributes the word reads 0 and setting reports EOPNOTSUPP.
#pragma once

#include <cstdint>

constexpr unsigned long UF_NODUMP = 0x1;
constexpr unsigned long UF_IMMUTABLE = 0x2;
constexpr unsigned long UF_APPEND = 0x4;
constexpr unsigned long SF_IMMUTABLE = 0x20000;
constexpr unsigned long SF_APPEND = 0x40000;

// Parses a comma-separated list of flag names ("uchg,nodump", "noschg").
// Names set bits in *set, "no" forms set bits in *clear (either may be null).
// Returns 0, or 1 with *text left on the word that is no flag name.
int strtofflags(char** text, unsigned long* set, unsigned long* clear);

// Replace the flags word of the file named by path (symbolic links followed)
// or open on fd.  Only the three bits above are changed on the inode.
// Return 0, or -1 with errno (EOPNOTSUPP where no attributes are kept).
int chflags(const char* path, unsigned long flags);
int fchflags(int fd, unsigned long flags);

// The st_flags word Linux's struct stat lacks: the flags of a regular file
// or directory, 0 for anything else or where none are kept.
// follow_links chooses between the stat and the lstat view of path.
uint32_t path_file_flags(const char* path, bool follow_links);
uint32_t fd_file_flags(int fd);
// The same for a descriptor known to be a regular file or directory, which
// spares the check of its type.
uint32_t known_file_flags(int fd);
