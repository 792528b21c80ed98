// The supervisor's exit statuses, one name each.
#pragma once

namespace exit_status {

constexpr int success = 0;
constexpr int failure = 1;           // a system call failed, the user unknown or not taken on
constexpr int usage = 1;             // bad options: the usage follows the message
constexpr int pidfile = 2;           // a pidfile could not be opened
constexpr int already_running = 3;   // another process holds a pidfile
constexpr int syslog_priority = 4;   // -s names no priority
constexpr int syslog_facility = 5;   // -l names no facility
constexpr int bad_number = 6;        // -R, -m, --stop-timeout or --restart-max-delay
constexpr int output_file = 7;       // -o could not be opened
constexpr int cannot_execute = 126;  // the command was found but could not be executed
constexpr int not_found = 127;       // no such command

}  // namespace exit_status
