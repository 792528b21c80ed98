// The installer's command line: options into the settings record, then
// their resolution (mode, digest, group, owner, file flags, log).
#include "install/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "install/digest.h"
#include "install/exit_status.h"
#include "install/getid.h"
#include "install/metadata_log.h"
#include "platform/err.h"
#include "platform/fflags.h"
#include "platform/mode.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/pwcache.h"
#include "platform/usage.h"

namespace {

// The id value that means "leave the owner or group alone".
constexpr std::uint64_t UNCHANGED_ID = 0xffffffff;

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

// A letter replaces the other letters of its group: how a symbolic link's
// text is made, or which kind of link.
constexpr int LINK_TEXT_GROUP = LINK_ABSOLUTE | LINK_RELATIVE;
constexpr int LINK_KIND_GROUP = LINK_HARD | LINK_SYMBOLIC | LINK_MIXED;

constexpr std::array<link_letter, 5> LINK_LETTERS = {{
    {'a', LINK_TEXT_GROUP, LINK_ABSOLUTE},
    {'r', LINK_TEXT_GROUP, LINK_RELATIVE},
    {'h', LINK_KIND_GROUP, LINK_HARD},
    {'s', LINK_KIND_GROUP, LINK_SYMBOLIC},
    {'m', LINK_KIND_GROUP, LINK_MIXED},
}};

// A numeric id text: decimal digits only, below the all-ones value that
// means "leave alone".  Refusing anything else keeps "", "-1", " 5" and
// numbers beyond 32 bits from turning into some other id (0 or -1).
bool parse_numeric_id(const char* text, unsigned long& id) {
  std::uint64_t value = 0;
  if (parse_number(text, 10, number_end::whole_text, UNCHANGED_ID - 1, &value) != 0) return false;
  id = static_cast<unsigned long>(value);
  return true;
}

// The id of a group or owner name: from the -N databases when they are
// open, else from the system's; a name that is no known one may be a
// number.
gid_t resolve_group(user_databases* databases, const char* name) {
  gid_t gid = 0;
  if (databases != nullptr) {
    if (const group* record = name[0] != '\0' ? group_db_by_name(*databases, name) : nullptr)
      return record->gr_gid;
  } else if (gid_from_group(name, &gid) == 0) {
    return gid;
  }
  unsigned long id = 0;
  if (!parse_numeric_id(name, id)) report::errx(STATUS_FAILURE, "unknown group %s", name);
  return static_cast<gid_t>(id);
}

uid_t resolve_owner(user_databases* databases, const char* name) {
  uid_t uid = 0;
  if (databases != nullptr) {
    if (const passwd* record = name[0] != '\0' ? user_db_by_name(*databases, name) : nullptr)
      return record->pw_uid;
  } else if (uid_from_user(name, &uid) == 0) {
    return uid;
  }
  unsigned long id = 0;
  if (!parse_numeric_id(name, id)) report::errx(STATUS_FAILURE, "unknown user %s", name);
  return static_cast<uid_t>(id);
}

}  // namespace

void show_usage() {
  std::fputs(usage_under_name(USAGE_TEXT, "install", report::program_name()).c_str(), stderr);
  std::exit(STATUS_USAGE);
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
    if (found == nullptr) report::errx(STATUS_FAILURE, "%c: invalid link type", *p);
    state.link_flags = (state.link_flags & ~found->clears) | found->sets;
  }
}

namespace {

// A mode text that compiles: applied once all options are known, when -d
// may change what X means.
void check_mode_text(const char* text) {
  malloc_text compiled(static_cast<char*>(setmode(text)));
  if (compiled == nullptr) report::errx(STATUS_USAGE, "invalid file mode: %s", text);
}

// One option of the command line into state.
void take_option(install_settings& state, int option) {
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
      check_mode_text(optarg);
      state.mode_text = optarg;
      break;
    case 'N':
      state.database_dir = optarg;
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
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) print_version(STATUS_SYSTEM);
  optind = 0;  // full restart of getopt, also when called a second time
  int option;
  while ((option = getopt(argc, argv, OPTION_STRING)) != -1) take_option(state, option);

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

  if (std::getenv("DONTSTRIP") != nullptr) {
    report::warnx("DONTSTRIP set - will not strip installed binaries");
    state.do_strip = false;
  }
  return optind;
}

void apply_mode(install_settings& state) {
  if (state.mode_text == nullptr) return;
  malloc_text compiled(static_cast<char*>(setmode(state.mode_text)));
  if (compiled == nullptr) report::errx(STATUS_USAGE, "invalid file mode: %s", state.mode_text);
  // Only directory mode lets X see a directory; the type bits go.
  const mode_t base = state.dir_mode ? S_IFDIR : 0;
  state.mode = getmode(compiled.get(), base) & 07777;
}

namespace {

// Group, then owner, so that a bad group is the one reported; -N's
// databases (which must open, used or not) answer instead of the system's.
void resolve_owners(install_settings& state) {
  user_databases databases;
  user_databases* chosen = nullptr;
  if (state.database_dir != nullptr) {
    if (open_user_group_databases(databases, state.database_dir) != 0)
      report::err(STATUS_SYSTEM, "Unable to use user and group databases in `%s'",
                  state.database_dir);
    chosen = &databases;
  }
  state.gid = static_cast<gid_t>(-1);
  state.uid = static_cast<uid_t>(-1);
  if (state.unprivileged) return;
  if (state.group_name != nullptr) state.gid = resolve_group(chosen, state.group_name);
  if (state.owner_name != nullptr) state.uid = resolve_owner(chosen, state.owner_name);
}

}  // namespace

file_flag_request resolve_settings(install_settings& state, int operand_count) {
  if (operand_count == 0 || (operand_count == 1 && !state.dir_mode)) show_usage();

  if (state.digest_name != nullptr && !lookup_digest(state.digest_name, state.digest_type)) {
    report::warnx("unknown digest `%s'", state.digest_name);
    show_usage();
  }
  apply_mode(state);
  resolve_owners(state);

  file_flag_request flags;
  if (state.file_flags_text != nullptr && !state.unprivileged) {
    if (strtofflags(&state.file_flags_text, &flags.value, nullptr) != 0)
      report::errx(STATUS_USAGE, "%s: invalid flag", state.file_flags_text);
    flags.call_flags = APPLY_FILE_FLAGS;
  }

  if (state.log_path != nullptr) {
    state.log_file = open_metadata_log(state.log_path);
  } else {
    state.digest_type = DIGEST_NONE;  // a digest is only ever made for the log
  }
  return flags;
}
