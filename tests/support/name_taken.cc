// Loaded into the installer with LD_PRELOAD: another process that makes a
// file under the name in $NAME_TAKEN just before the installer gives that
// name to its new file, once, and then leaves the file $NAME_TAKEN_MARK to
// show that it did.  Every link goes through as asked.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using linkat_function = int (*)(int, const char*, int, const char*, int);

bool taken = false;

void take_name(int dir_fd, const char* path) {
  const char* wanted = std::getenv("NAME_TAKEN");
  if (taken || wanted == nullptr || std::strcmp(path, wanted) != 0) return;
  taken = true;
  const int fd = openat(dir_fd, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char text[] = "made meanwhile\n";
  (void)!write(fd, text, sizeof text - 1);
  (void)close(fd);
  const char* mark = std::getenv("NAME_TAKEN_MARK");
  if (mark != nullptr) (void)close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

}  // namespace

extern "C" int linkat(int old_dir_fd, const char* old_path, int new_dir_fd, const char* new_path,
                      int flags) {
  take_name(new_dir_fd, new_path);
  auto real = reinterpret_cast<linkat_function>(dlsym(RTLD_NEXT, "linkat"));
  return real(old_dir_fd, old_path, new_dir_fd, new_path, flags);
}
