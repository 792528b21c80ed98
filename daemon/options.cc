#include "daemon/options.h"

#include <errno.h>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/assert.h"
#include "daemon/exit_status.h"
#include "platform/err.h"
#include "platform/number.h"
#include "platform/usage.h"

namespace {

// Values of the options that have no short letter.
constexpr int OPTION_STOP_TIMEOUT = 256;
constexpr int OPTION_RESTART_MAX_DELAY = 257;
constexpr int OPTION_TIMESTAMPS = 258;
constexpr int OPTION_VERSION = 259;
constexpr int OPTION_OUTPUT_MAX_SIZE = 260;
constexpr int OPTION_OUTPUT_KEEP = 261;
constexpr int OPTION_FOREGROUND = 262;
constexpr int OPTION_STOP_GROUP = 263;
constexpr int OPTION_OUTPUT_STALL = 264;
constexpr int OPTION_READY_FD = 265;
constexpr int OPTION_KEEP_NOTIFY_SOCKET = 266;

// Names other systems' syslog knows and Linux's <syslog.h> has no macro for,
// with the values those systems give them.
constexpr int FACILITY_NTP = 12 << 3;
// A facility is stored shifted left by three, leaving the low three bits for the priority: 13
// becomes 104.
constexpr int FACILITY_SECURITY = 13 << 3;
constexpr int FACILITY_CONSOLE = 14 << 3;
// One past the highest facility <syslog.h> counts, so it cannot equal a LOG_ facility there.
constexpr int FACILITY_MARK = LOG_NFACILITIES << 3;  // syslogd's own time marks
// Real priorities run from 0 to 7, so 0x10 differs from every one of them.
constexpr int PRIORITY_NONE = 0x10;                  // a selector's "none": no priority

constexpr option long_options[] = {
    {"change-dir", no_argument, nullptr, 'c'},
    {"close-fds", no_argument, nullptr, 'f'},
    {"sighup", no_argument, nullptr, 'H'},
    {"syslog", no_argument, nullptr, 'S'},
    {"output-file", required_argument, nullptr, 'o'},
    {"output-mask", required_argument, nullptr, 'm'},
    {"child-pidfile", required_argument, nullptr, 'p'},
    {"supervisor-pidfile", required_argument, nullptr, 'P'},
    {"restart", no_argument, nullptr, 'r'},
    {"restart-delay", required_argument, nullptr, 'R'},
    {"title", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"syslog-priority", required_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, 'l'},
    {"syslog-tag", required_argument, nullptr, 'T'},
    {"stop-timeout", required_argument, nullptr, OPTION_STOP_TIMEOUT},
    {"restart-max-delay", required_argument, nullptr, OPTION_RESTART_MAX_DELAY},
    {"timestamps", no_argument, nullptr, OPTION_TIMESTAMPS},
    {"output-max-size", required_argument, nullptr, OPTION_OUTPUT_MAX_SIZE},
    {"output-keep", required_argument, nullptr, OPTION_OUTPUT_KEEP},
    {"output-stall", required_argument, nullptr, OPTION_OUTPUT_STALL},
    {"foreground", no_argument, nullptr, OPTION_FOREGROUND},
    {"stop-group", no_argument, nullptr, OPTION_STOP_GROUP},
    {"ready-fd", required_argument, nullptr, OPTION_READY_FD},
    {"keep-notify-socket", no_argument, nullptr, OPTION_KEEP_NOTIFY_SOCKET},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

void write_stderr(std::string_view text) {
  // Written by length, since a string_view need not end in a null byte.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A number of seconds, at least 1.  A value past the int range is held at
// INT_MAX rather than wrapped into a negative or zero time.
bool parse_seconds(const char* text, int base, number_end end, int* seconds) {
  std::uint64_t value = 0;
  // ERANGE is let through because a too large time is still usable; any other failure is a
  // refusal.
  if (parse_number(text, base, end, INT_MAX, &value) != 0 && errno != ERANGE) return false;
  // Refuses an explicit 0, and also the initial 0 should the parser have stored nothing.
  if (value < 1) return false;
  *seconds = static_cast<int>(value);
  return true;
}

// A decimal number from 0 to `max`.
bool parse_bounded(const char* text, number_end end, int max, int* number) {
  std::uint64_t value = 0;
  // Unlike parse_seconds, a value above the limit is refused: a mask of 4 must not quietly turn
  // into 3. `max` must not be negative, as the cast would make it a huge limit.
  if (parse_number(text, 10, end, static_cast<std::uint64_t>(max), &value) != 0) return false;
  *number = static_cast<int>(value);
  return true;
}

// --output-max-size: decimal digits, at least 1, and k, M or G for that
// many KiB, MiB or GiB; nothing else after them.
bool parse_size(const char* text, uint64_t* size) {
  constexpr struct {
    char suffix;
    int shift;
  } UNITS[] = {{'k', 10}, {'M', 20}, {'G', 30}};
  // `end` is the first character that is no digit: the suffix, the terminating null, or the start
  // of something unwanted.
  const char* end = text + std::strspn(text, "0123456789");
  int shift = 0;
  for (const auto& unit : UNITS) {
    // The suffix must be the last character, so "10kB" matches no unit. end[1] is read only after
    // end[0] matched a letter, which keeps the read inside the string.
    if (end[0] == unit.suffix && end[1] == '\0') shift = unit.shift;
  }
  // A shift of 0 here means that no unit matched, so leftover text such as "B" or a leading "-" is
  // refused.
  if (*end != '\0' && shift == 0) return false;
  std::string digits(text, end);
  std::uint64_t value = 0;
  // The limit is shifted down first so that the shift up cannot overflow. "10k" gives digits "10"
  // and shift 10, hence 10 << 10 = 10240 bytes. A lone "k" leaves no digits and is refused, as is
  // 0.
  if (parse_number(digits.c_str(), 10, number_end::whole_text, UINT64_MAX >> shift, &value) != 0 ||
      value < 1)
    return false;
  *size = value << shift;
  return true;
}

// -s and -l: a name from the table, or the end with `status`.
int syslog_value(const syslog_name* table, const char* name, int status, const char* what) {
  int value = syslog_lookup(table, name);
  // The test is against -1 because 0 is a real result: LOG_KERN and LOG_EMERG are both 0.
  if (value == -1) report::errx(status, "unrecognized syslog %s", what);
  return value;
}

// The options that ask for supervision; false for any other.
bool take_supervising_option(daemon_options* options, int ch, char* arg) {
  switch (ch) {
    case 'S':
      options->send_to_syslog = true;
      break;
    case 'o':
      options->output_file = arg;
      break;
    case 'p':
      options->child_pidfile = arg;
      break;
    case 'P':
      options->supervisor_pidfile = arg;
      break;
    case 'r':
      options->restart = true;
      break;
    case 'R':
      // -R's historical form: base 0, and what follows the digits ignored.
      if (!parse_seconds(arg, 0, number_end::prefix, &options->restart_delay_secs))
        report::errx(exit_status::bad_number, "invalid restart delay");
      options->restart = true;
      break;
    case 's':
      options->syslog_priority =
          syslog_value(syslog_priority_table, arg, exit_status::syslog_priority, "priority");
      options->send_to_syslog = true;
      break;
    case 'l':
      options->syslog_facility =
          syslog_value(syslog_facility_table, arg, exit_status::syslog_facility, "facility");
      options->send_to_syslog = true;
      break;
    case 'T':
      options->syslog_tag = arg;
      options->send_to_syslog = true;
      break;
    case OPTION_READY_FD:
      // Readiness is the supervisor's to tell: the standard streams carry
      // the command's own input and output.
      if (!parse_bounded(arg, number_end::whole_text, INT_MAX, &options->readiness_fd))
        report::errx(exit_status::usage, "--ready-fd: not a descriptor number: %s", arg);
      if (options->readiness_fd <= STDERR_FILENO)
        report::errx(exit_status::usage, "--ready-fd: %d is a standard stream",
                     options->readiness_fd);
      break;
    default:
      return false;
  }
  options->supervise = true;
  return true;
}

// The options that only shape how the command runs; false for any other.
bool take_plain_option(daemon_options* options, int ch, char* arg) {
  switch (ch) {
    case 'c':
      options->chdir_to_root = true;
      return true;
    case 'f':
      options->streams_to_null = true;
      return true;
    case 'H':
      options->reopen_on_sighup = true;
      return true;
    case 'm':
      // -m ignores what follows the digits, as -R does.
      if (!parse_bounded(arg, number_end::prefix, OUTPUT_BOTH, &options->output_mask))
        report::errx(exit_status::bad_number, "unrecognized listening mask");
      return true;
    case 't':
      options->title = arg;
      return true;
    case 'u':
      options->user = arg;
      return true;
    case OPTION_STOP_TIMEOUT:
      if (!parse_seconds(arg, 10, number_end::whole_text, &options->stop_timeout_secs))
        report::errx(exit_status::bad_number, "invalid stop timeout");
      return true;
    case OPTION_RESTART_MAX_DELAY:
      if (!parse_seconds(arg, 10, number_end::whole_text, &options->restart_max_delay_secs))
        report::errx(exit_status::bad_number, "invalid restart max delay");
      return true;
    case OPTION_FOREGROUND:
      options->foreground = true;
      return true;
    case OPTION_STOP_GROUP:
      options->stop_group = true;
      return true;
    case OPTION_KEEP_NOTIFY_SOCKET:
      options->keep_notify_socket = true;
      return true;
    case OPTION_TIMESTAMPS:
      options->timestamps = true;
      return true;
    case OPTION_OUTPUT_MAX_SIZE:
      if (!parse_size(arg, &options->output_max_size))
        report::errx(exit_status::bad_number, "invalid output max size");
      return true;
    case OPTION_OUTPUT_KEEP:
      if (!parse_bounded(arg, number_end::whole_text, OUTPUT_KEEP_MAX, &options->output_keep))
        report::errx(exit_status::bad_number, "invalid output keep count");
      return true;
    case OPTION_OUTPUT_STALL:
      if (!parse_bounded(arg, number_end::whole_text, INT_MAX, &options->output_stall_secs))
        report::errx(exit_status::bad_number, "invalid output stall");
      return true;
    default:
      return false;
  }
}

// A file named by an empty word: said so, rather than what opening "" or
// its directory would say.
void refuse_empty_names(const daemon_options& options) {
  const struct {
    const char* option;
    const char* name;
    int status;
  } files[] = {{"-p", options.child_pidfile, exit_status::pidfile},
               {"-P", options.supervisor_pidfile, exit_status::pidfile},
               {"-o", options.output_file, exit_status::output_file}};
  for (const auto& file : files) {
    if (file.name != nullptr && file.name[0] == '\0')
      report::errx(file.status, "%s: the file name is empty", file.option);
  }
}

}  // namespace

// The last row must stay explicit. Without it the fixed size would fill the gap with {nullptr, 0},
// and an unknown name would come back as 0, which is LOG_KERN. Adding a name means raising the
// size, in the declaration too.
const syslog_name syslog_facility_table[25] = {
    {"auth", LOG_AUTH},
    {"authpriv", LOG_AUTHPRIV},
    {"console", FACILITY_CONSOLE},
    {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON},
    {"ftp", LOG_FTP},
    {"kern", LOG_KERN},
    {"lpr", LOG_LPR},
    {"mail", LOG_MAIL},
    {"mark", FACILITY_MARK},
    {"news", LOG_NEWS},
    {"ntp", FACILITY_NTP},
    {"security", FACILITY_SECURITY},
    {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},
    {"uucp", LOG_UUCP},
    {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2},
    {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6},
    {"local7", LOG_LOCAL7},
    {nullptr, -1},
};

// Several names share a value: err and error, emerg and panic, warn and warning.
const syslog_name syslog_priority_table[13] = {
    {"alert", LOG_ALERT},   {"crit", LOG_CRIT},   {"debug", LOG_DEBUG},  {"emerg", LOG_EMERG},
    {"err", LOG_ERR},       {"error", LOG_ERR},   {"info", LOG_INFO},    {"none", PRIORITY_NONE},
    {"notice", LOG_NOTICE}, {"panic", LOG_EMERG}, {"warn", LOG_WARNING}, {"warning", LOG_WARNING},
    {nullptr, -1},
};

// Compares exactly, so case matters and abbreviations do not match.
int syslog_lookup(const syslog_name* table, const char* name) {
  for (; table->name != nullptr; ++table) {
    if (std::strcmp(table->name, name) == 0) return table->value;
  }
  // The loop stopped at the end row, whose value is the "not found" answer.
  return table->value;
}

const std::string_view daemon_synopsis =
    "usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "              [--restart-max-delay secs] [--stop-timeout secs] [--timestamps]\n"
    "              [--output-max-size size] [--output-keep count]\n"
    "              [--output-stall secs]\n"
    "              [--foreground] [--stop-group] [--ready-fd fd]\n"
    "              [--keep-notify-socket]\n"
    "command arguments ...\n";

const std::string_view daemon_option_help =
    "  --change-dir         -c         Change the current working directory to root\n"
    "  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
    "  --sighup             -H         Close and re-open output file on SIGHUP\n"
    "  --syslog             -S         Send output to syslog\n"
    "  --output-file        -o <file>  Append output of the child process to file\n"
    "  --output-mask        -m <mask>  What to send to syslog/file\n"
    "                                  1=stdout, 2=stderr, 3=both\n"
    "  --child-pidfile      -p <file>  Write PID of the child process to file\n"
    "  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
    "  --restart            -r         Restart child if it terminates (1 sec delay)\n"
    "  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
    "  --restart-max-delay     <N>     Double the delay after quick ends, up to N sec\n"
    "  --stop-timeout          <N>     SIGKILL the child N sec after SIGTERM\n"
    "  --timestamps                    Start lines in file/stdout with the UTC time\n"
    "  --output-max-size       <size>  Rotate the output file at size (k, M, G)\n"
    "  --output-keep           <N>     Old output files kept when rotating (5)\n"
    "  --output-stall          <N>     Drop lines an output has not taken for N sec\n"
    "  --foreground                    Stay in the foreground, do not detach\n"
    "  --stop-group                    A stop reaches every process of the service\n"
    "  --ready-fd              <N>     Write a newline to fd N once the command runs\n"
    "  --keep-notify-socket            Leave NOTIFY_SOCKET to the command\n"
    "  --title              -t <title> Set the title of the supervisor process\n"
    "  --user               -u <user>  Drop privileges, run as given user\n"
    "  --syslog-priority    -s <prio>  Set syslog priority\n"
    "  --syslog-facility    -l <flty>  Set syslog facility\n"
    "  --syslog-tag         -T <tag>   Set syslog tag\n"
    "  --help               -h         Show this help\n"
    "  --version                       Show the version\n";

void print_usage(int status) {
  write_stderr(usage_under_name(daemon_synopsis, "daemon", report::program_name()));
  write_stderr(daemon_option_help);
  std::exit(status);
}

void parse_options(daemon_options* options, int argc, char** argv) {
  DAEMON_ASSERT(options != nullptr);
  optind = 0;  // full restart of getopt's scan, also for a second parse
  int ch;
  while ((ch = getopt_long(argc, argv, "+cfHSp:P:ru:o:s:l:t:m:R:T:h", long_options, nullptr)) !=
         -1) {
    if (ch == 'h') print_usage(exit_status::success);
    if (ch == OPTION_VERSION) print_version(exit_status::failure);
    if (take_plain_option(options, ch, optarg)) continue;
    if (!take_supervising_option(options, ch, optarg)) print_usage(exit_status::usage);
  }
  if (optind >= argc) print_usage(exit_status::usage);
  refuse_empty_names(*options);
  if (options->output_max_size > 0 && options->output_file == nullptr)
    report::errx(exit_status::usage, "--output-max-size needs an output file (-o)");
  options->command_argv = argv + optind;
  if (options->title == nullptr) options->title = argv[optind];
}
