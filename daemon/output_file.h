// The output file: only whole lines, each write's length counted, so that
// a write that fails part-way is taken back out of the file and the size
// rotation needs no other system call; a pipe or FIFO without room keeps
// the rest, as the other outputs do; the reopen on SIGHUP and the
// rotation by size, each keeping the file it has when the new one cannot be
// had.
//
// Every open, rename and removal goes through the file's directory, held
// open from the start, and never through a symbolic link: the directory may
// be the service's, and the supervisor may be root.  Only a regular file
// with no other name, or a FIFO, of the supervisor's effective user or of
// the -u user is taken (EFTYPE, ENOTOURS otherwise); a file made anew is
// made with O_EXCL.  A FIFO is opened and written without waiting for its
// reader: one without a reader is refused with ENXIO.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "daemon/state.h"

// The mode a new output file is created with (the umask applies).
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// At the start, before -c: the directory of -o, kept in relay.place, and
// the file in it for appending (relay.file.writer.fd), created with
// OUTPUT_FILE_MODE where it is missing.  0, or -1 with errno.
int output_file_start(relay_state& relay, const daemon_options& options);

// Opens the file at `path` as the start does, created with `mode` where it
// is missing, and lets its directory go.  The descriptor, or -1 with errno.
int output_file_open(const char* path, mode_t mode);

// Writes [data, data + length), whole lines or the pieces of one too long
// for a piece, to the output file, rotating it first where the next line
// would take it past --output-max-size.  What could not be written whole is
// counted lost and taken back out of the file.
void output_file_write(relay_state& relay, const daemon_options& options, const char* data,
                       size_t length);

// The file under its name in its directory again (SIGHUP with -H); one made
// anew gets the mode of the one in use.  When that cannot be opened or is
// refused, the failure is reported and the file in use stays; the next
// SIGHUP tries again.
void output_file_reopen(relay_state& relay, const daemon_options& options);

// A pipe or FIFO as the file (opened non-blocking) with room again: sends
// what it kept; true once nothing is (sent, or lost to a reader that went).
bool output_file_flush(relay_state& relay, const daemon_options& options);

// Past --output-stall: what is kept is lost, and lines the file refuses are
// until it takes one again.
void output_file_stalled(relay_state& relay, const daemon_options& options);

// At the end: what is kept is tried once more, what still is counted lost;
// a loss still going on is reported with its count.
void output_file_final(relay_state& relay, const daemon_options& options);

// Closes the file in use and its directory.
void output_file_close(relay_state& relay);

// The name of the n-th old file of `path`: "PATH.N".
std::string rotated_name(const char* path, int n);
