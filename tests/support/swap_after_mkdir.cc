// Loaded into the installer with LD_PRELOAD: plays someone who may write the
// directory a new directory is made in.  Right after mkdir or mkdirat has
// made a directory whose last component is $SWAP_AFTER_MKDIR, the new
// directory is moved aside (to NAME.moved) and a symbolic link to
// $SWAP_LINK_TO takes its name, before the installer's next step.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void swap_if_named(int dir_fd, const char* path) {
  const char* name = std::getenv("SWAP_AFTER_MKDIR");
  const char* link_to = std::getenv("SWAP_LINK_TO");
  if (name == nullptr || link_to == nullptr) return;
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : path, name) != 0) return;
  const std::string moved = std::string(path) + ".moved";
  if (renameat(dir_fd, path, dir_fd, moved.c_str()) == 0) (void)symlinkat(link_to, dir_fd, path);
}

}  // namespace

extern "C" int mkdirat(int dir_fd, const char* path, mode_t mode) {
  using mkdirat_function = int (*)(int, const char*, mode_t);
  static auto real = reinterpret_cast<mkdirat_function>(dlsym(RTLD_NEXT, "mkdirat"));
  const int result = real(dir_fd, path, mode);
  if (result == 0) swap_if_named(dir_fd, path);
  return result;
}

extern "C" int mkdir(const char* path, mode_t mode) {
  using mkdir_function = int (*)(const char*, mode_t);
  static auto real = reinterpret_cast<mkdir_function>(dlsym(RTLD_NEXT, "mkdir"));
  const int result = real(path, mode);
  if (result == 0) swap_if_named(AT_FDCWD, path);
  return result;
}
