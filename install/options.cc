// The installer's command line: options into the command line record,
// then their resolution into the settings (mode, digest, group, owner,
// file flags, log).
#include "install/options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/digest.h"
#include "install/exit_status.h"
#include "install/fill_ahead.h"
#include "install/getid.h"
#include "install/links.h"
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
constexpr char OPTION_STRING[] = "+B:bCcD:df:g:h:l:M:m:N:o:pSsT:t:UvZ";

// Values of the options that have no short letter here.
enum long_only_option : int {
  OPTION_BACKUP = 256,
  OPTION_STRIP_PROGRAM,
  OPTION_NO_TARGET_DIRECTORY,
  OPTION_HELP,
  OPTION_VERSION,
  OPTION_WORKERS,
};

// GNU install's long options, each the short option of the same meaning
// here, then the long forms of this program's own letters.
constexpr option LONG_OPTIONS[] = {
    {"backup", optional_argument, nullptr, OPTION_BACKUP},
    {"compare", no_argument, nullptr, 'C'},
    {"context", optional_argument, nullptr, 'Z'},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, OPTION_HELP},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, OPTION_NO_TARGET_DIRECTORY},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-context", no_argument, nullptr, 'Z'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, OPTION_STRIP_PROGRAM},
    {"suffix", required_argument, nullptr, 'B'},
    {"target-directory", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"db-dir", required_argument, nullptr, 'N'},
    {"destdir", required_argument, nullptr, 'D'},
    {"digest", required_argument, nullptr, 'h'},
    {"fflags", required_argument, nullptr, 'f'},
    {"link", required_argument, nullptr, 'l'},
    {"metadata-log", required_argument, nullptr, 'M'},
    {"safe-copy", no_argument, nullptr, 'S'},
    {"tags", required_argument, nullptr, 'T'},
    {"unprivileged", no_argument, nullptr, 'U'},
    {"workers", required_argument, nullptr, OPTION_WORKERS},
    {nullptr, 0, nullptr, 0},
};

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

// --help: the usage text with two more forms, then every option in both
// its forms.
constexpr char HELP_FORMS[] =
    "       install [options] -t directory file ...\n"
    "       install [options] --no-target-directory file1 file2\n";

constexpr char OPTION_LINES[] =
    "\n"
    "  -b, --backup                 keep a replaced target as target.old\n"
    "      --backup=simple|never    the same; --backup=none|off: keep none\n"
    "      --backup=numbered|t      keep it as target.~N~, N one above the highest\n"
    "      --backup=existing|nil    numbered where numbered ones exist, else target~\n"
    "  -B, --suffix=SUFFIX          keep backups as target followed by SUFFIX\n"
    "  -c                           ignored: files are always copied\n"
    "  -C, --compare                leave a target with equal contents in place\n"
    "  -d, --directory              create each operand as a directory path\n"
    "  -D, --destdir=DIR            cut DIR from the paths in the -M log\n"
    "  -f, --fflags=FLAGS           set file flags: uchg, uappnd, nodump, ...\n"
    "  -g, --group=GROUP            set the group, a name or a number\n"
    "  -h, --digest=NAME            digest for the -M log: md5, rmd160, sha1,\n"
    "                               sha256, sha512 or none\n"
    "  -l, --link=HOW               link instead of copying: h hard, s symbolic,\n"
    "                               m mixed; a absolute, r relative text\n"
    "  -M, --metadata-log=LOG       append one mtree line per object to LOG\n"
    "  -m, --mode=MODE              set the mode, octal or symbolic (0755)\n"
    "  -N, --db-dir=DIR             look owner and group up in DIR's passwd,\n"
    "                               master.passwd and group\n"
    "  -o, --owner=OWNER            set the owner, a name or a number\n"
    "  -p, --preserve-timestamps    give targets the source's times; implies -C\n"
    "  -S, --safe-copy              flush each new file to disk before it\n"
    "                               takes the target's name\n"
    "  -s, --strip                  strip installed files (STRIPBIN or strip)\n"
    "      --strip-program=PROGRAM  strip with PROGRAM, whatever STRIPBIN says\n"
    "  -T, --tags=TAGS              tags for every -M log entry\n"
    "  -t, --target-directory=DIR   install every operand into DIR\n"
    "      --no-target-directory    make the last operand a file, never a\n"
    "                               directory's entry\n"
    "  -U, --unprivileged           set no owner, group or flags; log them\n"
    "  -v, --verbose                print every action\n"
    "      --workers=N              prepare files ahead on N threads (1: one file\n"
    "                               at a time; default 4 from 64 files or\n"
    "                               8 MiB, with -s one per processor; at most 16)\n"
    "      --help                   show this help\n"
    "      --version                show the version\n"
    "\n"
    "-D, -S and -T differ from GNU install's; options end at the first\n"
    "operand; SELinux contexts are not supported.\n";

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

namespace {

[[noreturn]] void show_help() {
  const std::string_view name = report::program_name();
  std::fputs(usage_under_name(USAGE_TEXT, "install", name).c_str(), stdout);
  std::fputs(usage_under_name(HELP_FORMS, "install", name).c_str(), stdout);
  std::fputs(OPTION_LINES, stdout);
  std::exit(std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? STATUS_SUCCESS : STATUS_SYSTEM);
}

}  // namespace

int apply_link_letters(int link_flags, const char* letters) {
  for (const char* p = letters; *p != '\0'; ++p) {
    const link_letter* found = nullptr;
    for (const link_letter& entry : LINK_LETTERS) {
      if (entry.letter == *p) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) report::errx(STATUS_FAILURE, "%c: invalid link type", *p);
    link_flags = (link_flags & ~found->clears) | found->sets;
  }
  return link_flags;
}

namespace {

enum class backup_control { suffix, numbered, existing, none };

struct backup_word {
  const char* word;
  backup_control control;
};

// GNU's words for --backup.  simple and never keep the target under its
// suffix, here .old unless -B says otherwise.
constexpr std::array<backup_word, 8> BACKUP_WORDS = {{
    {"simple", backup_control::suffix},
    {"never", backup_control::suffix},
    {"none", backup_control::none},
    {"off", backup_control::none},
    {"numbered", backup_control::numbered},
    {"t", backup_control::numbered},
    {"existing", backup_control::existing},
    {"nil", backup_control::existing},
}};

// The word, whole or as an abbreviation that leaves no doubt (as GNU reads
// it); anything else ends the process.
const backup_word& read_backup_control(const char* text) {
  const std::string_view given(text);
  const backup_word* found = nullptr;
  bool ambiguous = false;
  for (const backup_word& entry : BACKUP_WORDS) {
    const std::string_view word(entry.word);
    if (word == given) return entry;
    if (!given.empty() && word.starts_with(given)) {
      if (found != nullptr && found->control != entry.control) ambiguous = true;
      found = &entry;
    }
  }
  if (found == nullptr || ambiguous) {
    report::errx(STATUS_USAGE,
                 "%s argument `%s' for `--backup': use simple or never (target.old), "
                 "numbered or t (target.~N~), existing or nil (numbered where there are "
                 "numbered ones), or none or off",
                 ambiguous ? "ambiguous" : "invalid", text);
  }
  return *found;
}

// --backup[=CONTROL]: without a word, -b, which keeps the naming an
// earlier word chose; an empty word is the default, simple.  none wins over
// every other request for a backup but a later word that asks for one.
void take_backup(install_command_line& command_line, const char* text) {
  if (text == nullptr) {
    command_line.do_backup = true;
    return;
  }
  const backup_control control =
      text[0] == '\0' ? backup_control::suffix : read_backup_control(text).control;
  command_line.no_backups = control == backup_control::none;
  if (command_line.no_backups) return;
  command_line.do_backup = true;
  command_line.backup_names = control == backup_control::numbered   ? backup_naming::numbered
                              : control == backup_control::existing ? backup_naming::existing
                                                                    : backup_naming::suffix;
}

// --workers=N: at least one; more than MAX_WORKERS means MAX_WORKERS.
void take_workers(install_command_line& command_line, const char* text) {
  std::uint64_t value = 0;
  const int parsed = parse_number(text, 10, number_end::whole_text, MAX_WORKERS, &value);
  if ((parsed != 0 && errno != ERANGE) || value == 0)
    report::errx(STATUS_USAGE, "--workers=%s: not a number of workers from 1", text);
  command_line.workers = static_cast<unsigned>(value);
}

// Recorded in order, to act when the options are resolved.
void record_immediate(install_command_line& command_line, immediate_kind kind) {
  command_line.immediate.push_back({kind, optarg});
}

// One option into the command line record.
void take_option(install_command_line& command_line, int option) {
  switch (option) {
    case 'B':
      command_line.backup_suffix = optarg;
      command_line.suffix_given = true;
      command_line.do_backup = true;
      break;
    case 'b':
      command_line.do_backup = true;
      break;
    case 'C':
      command_line.do_compare = true;
      break;
    case 'c':
      break;
    case 'D':
      command_line.dest_dir = optarg;
      break;
    case 'd':
      command_line.dir_mode = true;
      break;
    case 'f':
      command_line.file_flags_text = optarg;
      break;
    case 'g':
      command_line.group_name = optarg;
      break;
    case 'h':
      command_line.digest_name = optarg;
      break;
    case 'l':
      record_immediate(command_line, immediate_kind::link_letters);
      break;
    case 'M':
      command_line.log_path = optarg;
      break;
    case 'm':
      command_line.mode_given = true;
      command_line.mode_text = optarg;
      record_immediate(command_line, immediate_kind::mode);
      break;
    case 'N':
      command_line.database_dir = optarg;
      record_immediate(command_line, immediate_kind::databases);
      break;
    case 'o':
      command_line.owner_name = optarg;
      break;
    case 'p':
      command_line.preserve_times = true;
      command_line.do_compare = true;
      break;
    case 'S':
      command_line.safe_copy = true;
      break;
    case 's':
      command_line.do_strip = true;
      break;
    case 'T':
      command_line.tags = optarg;
      break;
    case 'U':
      command_line.unprivileged = true;
      break;
    case 'v':
      command_line.verbose = true;
      break;
    case 't':
      command_line.target_directory = optarg;
      break;
    case OPTION_NO_TARGET_DIRECTORY:
      command_line.no_target_directory = true;
      break;
    case OPTION_BACKUP:
      take_backup(command_line, optarg);
      break;
    case OPTION_STRIP_PROGRAM:
      command_line.strip_program = optarg;
      break;
    case OPTION_WORKERS:
      take_workers(command_line, optarg);
      break;
    case 'Z':
      report::errx(STATUS_USAGE, "SELinux contexts are not supported");
    case OPTION_HELP:
      show_help();
    case OPTION_VERSION:
      print_version(STATUS_SYSTEM);
    default:
      show_usage();
  }
}

}  // namespace

namespace {

// Options that cannot go together: a warning naming them, then the usage.
void check_combinations(const install_command_line& command_line) {
  const char* conflict = nullptr;
  if (command_line.dir_mode && command_line.do_strip) conflict = "-d and -s";
  if (command_line.dir_mode && command_line.target_directory != nullptr) conflict = "-d and -t";
  if (command_line.dir_mode && command_line.no_target_directory)
    conflict = "-d and --no-target-directory";
  if (command_line.target_directory != nullptr && command_line.no_target_directory)
    conflict = "-t and --no-target-directory";
  if (conflict != nullptr) {
    report::warnx("%s may not be specified together", conflict);
    show_usage();
  }
  // Elsewhere -D means "make the leading directories" (install -Dm600 file
  // /etc/app/file): taken as the log's destination root it would have no
  // effect, and the letters after it would be lost silently.
  if (command_line.dest_dir != nullptr && command_line.log_path == nullptr) {
    report::warnx("-D DESTDIR has effect only with -M log");
    const std::string name(report::program_name());
    report::warnx("to make the leading directories, run `%s -d DIR' first", name.c_str());
    show_usage();
  }
}

}  // namespace

int read_options(install_command_line& command_line, int argc, char** argv) {
  optind = 0;  // full restart of getopt, also when called a second time
  int option;
  while ((option = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1)
    take_option(command_line, option);
  if (command_line.no_backups) command_line.do_backup = false;
  check_combinations(command_line);

  if (std::getenv("DONTSTRIP") != nullptr) {
    report::warnx("DONTSTRIP set - will not strip installed binaries");
    command_line.do_strip = false;
  }
  return optind;
}

mode_t resolve_mode(const install_command_line& command_line) {
  if (command_line.mode_text == nullptr) return DEFAULT_MODE;
  // GNU's habit, which build systems count on: the umask never limits the
  // mode, also in a clause without a who (-m +x gives 0111).
  malloc_text compiled(static_cast<char*>(setmode_under_mask(command_line.mode_text, 0)));
  if (compiled == nullptr)
    report::errx(STATUS_USAGE, "invalid file mode: %s", command_line.mode_text);
  // Only directory mode lets X see a directory; the type bits go.
  const mode_t base = command_line.dir_mode ? S_IFDIR : 0;
  return getmode(compiled.get(), base) & 07777;
}

namespace {

// A mode text that compiles; its value is taken once -d is known, which
// changes what X means.
void check_mode_text(const char* text) {
  malloc_text compiled(static_cast<char*>(setmode_under_mask(text, 0)));
  if (compiled == nullptr) report::errx(STATUS_USAGE, "invalid file mode: %s", text);
}

// -l, -m and -N in command-line order, each as at its occurrence; every -N
// opens its databases (which must open, used or not), replacing the
// earlier ones.
void apply_immediate_options(const install_command_line& command_line, install_settings& settings,
                             user_databases& databases) {
  for (const immediate_option& option : command_line.immediate) {
    switch (option.kind) {
      case immediate_kind::link_letters:
        settings.link_flags = apply_link_letters(settings.link_flags, option.text);
        break;
      case immediate_kind::mode:
        check_mode_text(option.text);
        break;
      case immediate_kind::databases:
        if (open_user_group_databases(databases, option.text) != 0)
          report::err(STATUS_SYSTEM, "Unable to use user and group databases in `%s'", option.text);
        break;
    }
  }
}

// Group, then owner, so that a bad group is the one reported; the last
// -N's databases answer instead of the system's.
void resolve_owners(const install_command_line& command_line, user_databases& databases,
                    install_settings& settings) {
  user_databases* chosen = command_line.database_dir != nullptr ? &databases : nullptr;
  settings.gid = static_cast<gid_t>(-1);
  settings.uid = static_cast<uid_t>(-1);
  if (command_line.unprivileged) return;
  if (command_line.group_name != nullptr)
    settings.gid = resolve_group(chosen, command_line.group_name);
  if (command_line.owner_name != nullptr)
    settings.uid = resolve_owner(chosen, command_line.owner_name);
}

// The switches the steps read as the command line gave them.
void take_switches(const install_command_line& command_line, install_settings& settings) {
  settings.do_backup = command_line.do_backup;
  settings.backup_names = command_line.backup_names;
  // existing falls back on GNU's simple name, target~, unless -B names one.
  const bool gnu_suffix =
      command_line.backup_names == backup_naming::existing && !command_line.suffix_given;
  settings.backup_suffix = gnu_suffix ? "~" : command_line.backup_suffix;
  settings.do_compare = command_line.do_compare;
  settings.preserve_times = command_line.preserve_times;
  settings.safe_copy = command_line.safe_copy;
  settings.do_strip = command_line.do_strip;
  settings.unprivileged = command_line.unprivileged;
  settings.verbose = command_line.verbose;
  settings.workers = command_line.workers;
  settings.mode_given = command_line.mode_given;
}

}  // namespace

install_settings resolve_settings(const install_command_line& command_line, int operand_count) {
  install_settings settings;
  user_databases databases;
  apply_immediate_options(command_line, settings, databases);
  // Directory mode and -t take every operand alike; otherwise the last one
  // is the target.
  const bool all_alike = command_line.dir_mode || command_line.target_directory != nullptr;
  if (operand_count == 0 || (operand_count == 1 && !all_alike)) show_usage();
  if (command_line.no_target_directory && operand_count > 2) {
    report::warnx("--no-target-directory takes one source and one target");
    show_usage();
  }
  take_switches(command_line, settings);
  // The strip program: --strip-program, else STRIPBIN, else strip.
  settings.strip_program = command_line.strip_program;
  if (settings.strip_program == nullptr) settings.strip_program = std::getenv("STRIPBIN");
  if (settings.strip_program == nullptr) settings.strip_program = "strip";

  if (command_line.digest_name != nullptr &&
      !lookup_digest(command_line.digest_name, settings.digest)) {
    report::warnx("unknown digest `%s'", command_line.digest_name);
    show_usage();
  }
  settings.mode = resolve_mode(command_line);
  resolve_owners(command_line, databases, settings);

  if (command_line.file_flags_text != nullptr && !command_line.unprivileged) {
    char* text = command_line.file_flags_text;  // left at the word that is no flag
    if (strtofflags(&text, &settings.file_flags.value, nullptr) != 0)
      report::errx(STATUS_USAGE, "%s: invalid flag", text);
    settings.file_flags.given = true;
  }

  settings.log.path = command_line.log_path;
  settings.log.dest_dir = command_line.dest_dir;
  settings.log.owner_name = command_line.owner_name;
  settings.log.group_name = command_line.group_name;
  settings.log.digest_name = command_line.digest_name;
  settings.log.file_flags_text = command_line.file_flags_text;
  settings.log.tags = command_line.tags;
  if (command_line.log_path != nullptr) {
    settings.log.file = open_metadata_log(command_line.log_path);
  } else {
    settings.digest = DIGEST_NONE;  // a digest is only ever made for the log
  }
  return settings;
}
