#include "platform/proctitle.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/err.h"

extern char** environ;

namespace {

// The original argument and environment strings: one area per process,
// found once by proctitle_init, so it lives at file scope like environ.
char* title_area = nullptr;
size_t title_space = 0;

}  // namespace

void proctitle_init(int argc, char** argv) {
  if (title_area != nullptr || argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  size_t env_count = 0;
  while (environ != nullptr && environ[env_count] != nullptr) ++env_count;

  // The overwritable area: strings that follow each other without a gap,
  // from argv[0] on through the environment.
  char* start = argv[0];
  char* end = start;
  size_t total = 0;
  for (int i = 0; i < argc; ++i) {
    size_t size = std::strlen(argv[i]) + 1;
    if (argv[i] == end) end += size;
    total += size;
  }
  for (size_t i = 0; i < env_count; ++i) {
    size_t size = std::strlen(environ[i]) + 1;
    if (environ[i] == end) end += size;
    total += size;
  }

  // One block, kept for the life of the process: the new environment vector,
  // then every string.
  size_t vector_size = (env_count + 1) * sizeof(char*);
  char* block = static_cast<char*>(std::malloc(vector_size + total));
  if (block == nullptr) return;  // no title then, but everything stays valid
  char** new_environ = reinterpret_cast<char**>(block);
  char* copy = block + vector_size;
  for (int i = 0; i < argc; ++i) {
    size_t size = std::strlen(argv[i]) + 1;
    std::memcpy(copy, argv[i], size);
    argv[i] = copy;
    copy += size;
  }
  for (size_t i = 0; i < env_count; ++i) {
    size_t size = std::strlen(environ[i]) + 1;
    std::memcpy(copy, environ[i], size);
    new_environ[i] = copy;
    copy += size;
  }
  new_environ[env_count] = nullptr;
  environ = new_environ;
  // The C library's own names for the program pointed into the old area too.
  program_invocation_name = argv[0];
  char* slash = std::strrchr(argv[0], '/');
  program_invocation_short_name = slash != nullptr ? slash + 1 : argv[0];

  title_area = start;
  title_space = static_cast<size_t>(end - start);
}

void setproctitle(const char* format, ...) {
  if (title_area == nullptr || title_space < 2) return;
  // Format aside first: an argument might still point into the area.
  char text[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return;
  std::string_view name = report::program_name();
  int written = std::snprintf(title_area, title_space, "%.*s: %s", static_cast<int>(name.size()),
                              name.data(), text);
  size_t used = written < 0 ? 0 : static_cast<size_t>(written);
  if (used >= title_space) used = title_space - 1;
  // Clear the rest, so no piece of an old argument shows after the title.
  std::memset(title_area + used, 0, title_space - used);
}
