// Loaded into the installer with LD_PRELOAD: the first thread the process
// starts sends the process SIGTERM as its first act, so that the signal
// arrives while the pool is still starting its threads.  Every raise()
// (the clean-up re-raising the signal once it is done) appends a line to
// the file $SIGNAL_MARK: "main" when it runs on the process's first
// thread, else "other".
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using raise_function = int (*)(int);

std::atomic<bool> sent{false};

struct start {
  void* (*routine)(void*);
  void* argument;
};

void* signal_then_run(void* raw) {
  const start begin = *static_cast<start*>(raw);
  std::free(raw);
  if (!sent.exchange(true)) (void)kill(getpid(), SIGTERM);
  return begin.routine(begin.argument);
}

void mark(const char* word) {
  const char* path = std::getenv("SIGNAL_MARK");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, word, std::strlen(word));
  (void)close(fd);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
  auto real = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
  auto* begin = static_cast<start*>(std::malloc(sizeof(start)));
  if (begin == nullptr) return real(thread, attributes, routine, argument);
  *begin = {routine, argument};
  const int result = real(thread, attributes, signal_then_run, begin);
  if (result != 0) std::free(begin);
  return result;
}

extern "C" int raise(int signal_number) {
  mark(gettid() == getpid() ? "main\n" : "other\n");
  auto real = reinterpret_cast<raise_function>(dlsym(RTLD_NEXT, "raise"));
  return real(signal_number);
}
