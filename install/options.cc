// The installer's command line: options into the settings record, their
// resolution (mode, digest, group, owner, file flags, log) and the choice of
// what each operand becomes.
#include "install/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "install/directory.h"
#include "install/getid.h"
#include "install/install_file.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/fflags.h"
#include "platform/mode.h"
#include "platform/pwcache.h"
#include "platform/usage.h"

namespace {

// "+": options end at the first operand ("install a -m 644 b" has three).
constexpr char OPTION_STRING[] = "+B:bCcD:df:g:h:l:M:m:N:o:pSsT:Uv";

constexpr char USAGE_TEXT[] =
    "usage: install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 file2\n"
    "       install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 ... fileN directory\n"
    "       install -dU [-vU] [-g group] [-m mode] [-N dbdir] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               directory ...\n";

struct link_letter {
  char letter;
  int clears;
  int sets;
};

constexpr std::array<link_letter, 5> LINK_LETTERS = {{
    {'a', 0x03, LINK_ABSOLUTE},
    {'r', 0x03, LINK_RELATIVE},
    {'h', 0x1c, LINK_HARD},
    {'s', 0x1c, LINK_SYMBOLIC},
    {'m', 0x1c, LINK_MIXED},
}};

// A numeric id text: decimal digits only, below the all-ones value that
// means "leave alone".  Refusing anything else keeps "", "-1", " 5" and
// numbers beyond 32 bits from turning into some other id (0 or -1).
bool parse_numeric_id(const char* text, unsigned long& id) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value >= 0xffffffffUL) return false;
  id = value;
  return true;
}

gid_t resolve_group(const char* name) {
  gid_t gid = 0;
  if (name[0] != '\0' && gid_from_group(name, &gid) == 0) return gid;
  unsigned long id = 0;
  if (!parse_numeric_id(name, id)) report::errx(1, "unknown group %s", name);
  return static_cast<gid_t>(id);
}

uid_t resolve_owner(const char* name) {
  uid_t uid = 0;
  if (name[0] != '\0' && uid_from_user(name, &uid) == 0) return uid;
  unsigned long id = 0;
  if (!parse_numeric_id(name, id)) report::errx(1, "unknown user %s", name);
  return static_cast<uid_t>(id);
}

// The metadata log, appended to.  Close-on-exec: the strip program has no
// business with it.  The open does not wait for a reader when the name is a
// FIFO; writes then block as usual.
FILE* open_log(const char* path) {
  const int fd =
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return nullptr;
  const int flags = fcntl(fd, F_GETFL);
  FILE* log = nullptr;
  if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) log = fdopen(fd, "a");
  if (log == nullptr) {
    const int saved = errno;
    (void)close(fd);
    errno = saved;
  }
  return log;
}

}  // namespace

std::string usage_text(std::string_view name) {
  return usage_under_name(USAGE_TEXT, "install", name);
}

void show_usage() {
  std::fputs(usage_text(report::program_name()).c_str(), stderr);
  std::exit(EX_USAGE);
}

void apply_link_letters(install_settings& state, const char* letters) {
  for (const char* p = letters; *p != '\0'; ++p) {
    const link_letter* found = nullptr;
    for (const link_letter& entry : LINK_LETTERS) {
      if (entry.letter == *p) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) report::errx(1, "%c: invalid link type", *p);
    state.link_flags = (state.link_flags & ~found->clears) | found->sets;
  }
}

namespace {

// One option of the command line into state.  A mode text is compiled
// into *compiled_mode, replacing an earlier one; it is applied once all
// options are known.
void take_option(install_settings& state, int option, void** compiled_mode) {
  switch (option) {
    case 'B':
      state.backup_suffix = optarg;
      state.do_backup = true;
      break;
    case 'b':
      state.do_backup = true;
      break;
    case 'C':
      state.do_compare = true;
      break;
    case 'c':
      break;
    case 'D':
      state.dest_dir = optarg;
      break;
    case 'd':
      state.dir_mode = true;
      break;
    case 'f':
      state.file_flags_text = optarg;
      break;
    case 'g':
      state.group_name = optarg;
      break;
    case 'h':
      state.digest_name = optarg;
      break;
    case 'l':
      apply_link_letters(state, optarg);
      break;
    case 'M':
      state.log_path = optarg;
      break;
    case 'm':
      state.mode_given = true;
      std::free(*compiled_mode);
      *compiled_mode = setmode(optarg);
      if (*compiled_mode == nullptr) report::errx(EX_USAGE, "invalid file mode: %s", optarg);
      break;
    case 'N':
      if (open_user_group_databases(optarg) == 0)
        report::err(EX_OSERR, "Unable to use user and group databases in `%s'", optarg);
      break;
    case 'o':
      state.owner_name = optarg;
      break;
    case 'p':
      state.preserve_times = true;
      state.do_compare = true;
      break;
    case 'S':
      state.safe_copy = true;
      break;
    case 's':
      state.do_strip = true;
      break;
    case 'T':
      state.tags = optarg;
      break;
    case 'U':
      state.unprivileged = true;
      break;
    case 'v':
      state.verbose = true;
      break;
    default:
      show_usage();
  }
}

}  // namespace

int read_options(install_settings& state, int argc, char** argv) {
  // The one long option, as every Linux tool takes it.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) print_version(EX_OSERR);
  void* compiled_mode = nullptr;
  optind = 0;  // full restart of getopt, also when called a second time
  int option;
  while ((option = getopt(argc, argv, OPTION_STRING)) != -1)
    take_option(state, option, &compiled_mode);

  if (state.dir_mode && state.do_strip) {
    report::warnx("-d and -s may not be specified together");
    show_usage();
  }
  // Elsewhere -D means "make the leading directories" (install -Dm600 file
  // /etc/app/file): taken as the log's destination root it would have no
  // effect, and the letters after it would be lost silently.
  if (state.dest_dir != nullptr && state.log_path == nullptr) {
    report::warnx("-D DESTDIR has effect only with -M log");
    show_usage();
  }

  if (compiled_mode != nullptr) {
    // Only directory mode lets X see a directory.
    const mode_t base = state.dir_mode ? S_IFDIR : 0;
    state.mode = getmode(compiled_mode, base) & 0xbfff;
    std::free(compiled_mode);
  }

  if (std::getenv("DONTSTRIP") != nullptr) {
    report::warnx("DONTSTRIP set - will not strip installed binaries");
    state.do_strip = false;
  }
  return optind;
}

file_flag_request resolve_settings(install_settings& state, int operand_count) {
  if (operand_count == 0 || (operand_count == 1 && !state.dir_mode)) show_usage();

  if (state.digest_name != nullptr && !lookup_digest(state.digest_name, state.digest_type)) {
    report::warnx("unknown digest `%s'", state.digest_name);
    show_usage();
  }

  // The group first, so that a bad group is the one reported.
  if (state.group_name != nullptr && !state.unprivileged) {
    state.gid = resolve_group(state.group_name);
  } else {
    state.gid = static_cast<gid_t>(-1);
  }
  if (state.owner_name != nullptr && !state.unprivileged) {
    state.uid = resolve_owner(state.owner_name);
  } else {
    state.uid = static_cast<uid_t>(-1);
  }

  file_flag_request flags;
  if (state.file_flags_text != nullptr && !state.unprivileged) {
    if (strtofflags(&state.file_flags_text, &flags.value, nullptr) != 0)
      report::errx(EX_USAGE, "%s: invalid flag", state.file_flags_text);
    flags.call_flags = APPLY_FILE_FLAGS;
  }

  if (state.log_path != nullptr) {
    state.log_file = open_log(state.log_path);
    if (state.log_file == nullptr) report::warn("open %s", state.log_path);
  } else {
    state.digest_type = DIGEST_NONE;  // a digest is only ever made for the log
  }
  return flags;
}

void dispatch_operands(install_settings& state, int operand_count, char** operands,
                       const file_flag_request& flags) {
  if (state.dir_mode) {
    for (int i = 0; i < operand_count; ++i) install_directory(state, operands[i]);
    return;
  }

  const char* const target = operands[operand_count - 1];
  const int source_count = operand_count - 1;
  struct stat target_status;
  if (stat(target, &target_status) != 0) {
    if (operand_count == 2) {
      install_file(state, operands[0], target, flags.value, flags.call_flags);
      return;
    }
    report::warnx("target directory `%s' does not exist", target);
    show_usage();
  }

  if (S_ISDIR(target_status.st_mode)) {
    if ((state.link_flags & LINK_SYMBOLIC) != 0) {
      struct stat link_status;
      if (lstat(target, &link_status) != 0) report::err(EX_OSERR, "%s vanished", target);
      if (S_ISLNK(link_status.st_mode)) {
        // A symbolic link to a directory is itself the target of a new link.
        if (operand_count != 2) report::errc(EX_CANTCREAT, ENOTDIR, "%s", target);
        install_file(state, operands[0], target, flags.value, flags.call_flags);
        return;
      }
    }
    for (int i = 0; i < source_count; ++i) {
      install_file(state, operands[i], target, flags.value, flags.call_flags | TARGET_IS_DIRECTORY);
    }
    return;
  }

  if (operand_count > 2) {
    report::warnx("target `%s' is not a directory", target);
    show_usage();
  }
  if (state.link_flags != 0) {
    install_file(state, operands[0], target, flags.value, flags.call_flags);
    return;
  }

  struct stat source_status;
  if (stat(operands[0], &source_status) != 0) report::err(EX_OSERR, "%s", operands[0]);
  if (!S_ISREG(target_status.st_mode)) report::errc(EX_CANTCREAT, EFTYPE, "%s", target);
  if (source_status.st_dev == target_status.st_dev &&
      source_status.st_ino == target_status.st_ino) {
    report::errx(EX_USAGE, "%s and %s are the same file", operands[0], target);
  }
  install_file(state, operands[0], target, flags.value, flags.call_flags);
}

int install_main(install_settings& state, int argc, char** argv) {
  const int first_operand = read_options(state, argc, argv);
  const int operand_count = argc - first_operand;
  const file_flag_request flags = resolve_settings(state, operand_count);
  dispatch_operands(state, operand_count, argv + first_operand, flags);
  return 0;
}
