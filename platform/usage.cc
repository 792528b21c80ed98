/*
 * Rewrites a usage text line by line for another program name, keeping its columns aligned, and
 * separately prints the version line and ends the process.
 */
#include "platform/usage.h"

#include <cstdio>
#include <cstdlib>

#include "platform/err.h"
#include "platform/version.h"

namespace {

constexpr std::string_view USAGE_PREFIX = "usage: ";

}  // namespace

std::string usage_under_name(std::string_view text, std::string_view written_for,
                             std::string_view name) {
  std::string result;
  result.reserve(text.size() + 16 * (name.size() + 1));
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    // The newline stays with its line; a last line without one is taken whole.
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    const std::size_t indent = line.find_first_not_of(' ');
    const bool starts_form =
        indent == 0 ? line.starts_with(USAGE_PREFIX) : indent == USAGE_PREFIX.size();
    const std::size_t at = USAGE_PREFIX.size();
    // starts_form goes first: it guarantees the seven characters that substr(at) skips. The name
    // must end there, so "daemon" does not match in "daemonize".
    const bool names_program =
        starts_form && line.substr(at).starts_with(written_for) &&
        (line.size() == at + written_for.size() || line[at + written_for.size()] == ' ' ||
         line[at + written_for.size()] == '\n');
    // From "daemon" to "sys-daemon", a continuation indented by 14 gets 14 + 10 - 6 = 18 spaces.
    if (names_program) {
      result.append(line.substr(0, at)).append(name).append(line.substr(at + written_for.size()));
    } else if (indent > USAGE_PREFIX.size() && indent != std::string_view::npos) {
      // A continuation: it moves with the name's length.
      result.append(indent + name.size() - written_for.size(), ' ').append(line.substr(indent));
    } else {
      result.append(line);
    }
  }
  return result;
}

void print_version(int failure_status) {
  const std::string_view name = report::program_name();
  std::printf("%.*s (%.*s) %.*s\n", static_cast<int>(name.size()), name.data(),
              static_cast<int>(PROJECT_NAME.size()), PROJECT_NAME.data(),
              static_cast<int>(PROJECT_VERSION.size()), PROJECT_VERSION.data());
  // Flushed here because exit would flush too, but without letting a failed write change the
  // status.
  std::exit(std::fflush(stdout) == 0 ? 0 : failure_status);
}
