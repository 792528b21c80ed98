// Usage texts under the name a program was started by.
#pragma once

#include <string>
#include <string_view>

// text, written for the program name written_for, with name in its place:
// the lines that start a form ("usage: NAME ..." and the further forms
// indented to the same column) name the program, and every other line keeps
// standing under the first option of its form.
std::string usage_under_name(std::string_view text, std::string_view written_for,
                             std::string_view name);

// Writes "NAME (PROJECT) VERSION" for the program's name to standard output
// and exits: 0, or failure_status when it could not be written.
[[noreturn]] void print_version(int failure_status);
