// Reporting helpers: "PROGRAM: message[: error text]" on standard error.
//
// err, errx and errc end the process with the given status; warn, warnx and
// warnc go on.  The program name is the last component of argv[0], recorded
// once by set_program_name.  They live in a namespace of their own, so that
// a file that also includes the C library's <err.h> can never call the
// library's functions of the same names by mistake.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace report {

void set_program_name(const char* argv0);
std::string_view program_name();

// A function err, errx and errc run after their report and before the
// process ends with status, to undo work a fatal failure must not leave
// behind (a temporary file, flags taken off a target).  One at a time;
// nullptr removes it.  It runs once, with errno as the report found it,
// and may end the process itself.
void set_fatal_cleanup(void (*cleanup)(int status));

// Writes text, a report formatted before (format_report), and ends the
// process as err would with status.
[[noreturn]] void exit_with_report(int status, std::string_view text);

[[noreturn]] void err(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errx(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errc(int status, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warnx(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warnc(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// As warnx and warn, on standard error without waiting for it (it may be
// the same pipe as a standard output whose reader stopped): a report that
// finds no room is dropped.  Cut to 1023 bytes.
void try_warnx(const char* format, ...) __attribute__((format(printf, 1, 2)));
void try_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats a report, "PROGRAM: message[: error text]\n", into line (cut to
// fit) and returns its length, for a caller that writes it its own way.
std::size_t format_report(char* line, std::size_t size, bool with_code, int code,
                          const char* format, va_list args);

}  // namespace report
