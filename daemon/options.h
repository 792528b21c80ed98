// The command line: long options, the syslog name tables and the usage.
#pragma once

#include <string_view>

#include "daemon/state.h"

// One entry of the syslog name tables; each table ends with {nullptr, -1}.
struct syslog_name {
  const char* name;
  int value;
};

extern const syslog_name syslog_facility_table[25];
extern const syslog_name syslog_priority_table[13];

// Value for `name` in `table`, or -1 when it is not there.
int syslog_lookup(const syslog_name* table, const char* name);

// The synopsis and the option help, as printed by print_usage.
extern const std::string_view daemon_synopsis;
extern const std::string_view daemon_option_help;

// Writes synopsis and option help to standard error and exits with `status`.
[[noreturn]] void print_usage(int status);

// Reads the options into `options` (which holds the defaults).  Bad input
// ends the process with the matching message and status.
void parse_options(daemon_options* options, int argc, char** argv);
