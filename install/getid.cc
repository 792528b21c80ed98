// -N: the owner and group names of -o and -g come from dbdir/group and
// dbdir/master.passwd.  Every lookup reads its file from the first line, so
// the first matching line wins; there is no index.
#include "install/getid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "install/settings.h"
#include "platform/err.h"
#include "platform/pwcache.h"

namespace {

// One database file: its path, its stream and the line the last record's
// texts point into.
struct database_file {
  char path[PATH_BUFFER_SIZE] = "";
  FILE* file = nullptr;
  int stay_open = 0;
  bool seven_fields = false;  // name:password:uid:gid:gecos:home:shell
  char line[PATH_BUFFER_SIZE] = "";
};

database_file group_db;
database_file user_db;
group group_db_record;
char* group_db_members[GROUP_DB_MAX_MEMBERS + 1];
passwd user_db_record;

void close_database(database_file& db) {
  if (db.file != nullptr) {
    std::fclose(db.file);
    db.file = nullptr;
  }
}

// Ready to read from the first line: rewound when open, opened otherwise.
bool start_database(database_file& db) {
  if (db.file != nullptr) {
    std::rewind(db.file);
    return true;
  }
  if (db.path[0] == '\0') return false;
  // Close-on-exec: the strip program must not inherit the database.  A
  // FIFO under the name reads as empty instead of hanging the run.
  const int fd = open(db.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  db.file = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (db.file == nullptr) {
    if (fd >= 0) (void)close(fd);
    int saved = errno;  // the caller reports this error after the warning
    report::warn("Can't open `%s'", db.path);
    errno = saved;
    return false;
  }
  return true;
}

// The next whole line into db.line: false at end of file.  Lines that do
// not fit the buffer, and a last line without its newline, are dropped.
// Whether fgets stopped at a newline is told without searching the text,
// which a NUL byte in the line would cut short: the rest of the line would
// then be dropped up to the next newline, losing the line after it.
bool read_whole_line(database_file& db) {
  constexpr std::size_t last = sizeof db.line - 1;
  for (;;) {
    db.line[last] = '\n';  // fgets puts its NUL here only when the buffer fills
    if (std::fgets(db.line, static_cast<int>(sizeof db.line), db.file) == nullptr) return false;
    bool full = db.line[last] == '\0';
    if (!full) {
      // Short of the buffer's end fgets stops only at a newline or at the
      // end of the file (or an error).
      if (!std::feof(db.file) && !std::ferror(db.file)) return true;
      return false;
    }
    if (db.line[last - 1] == '\n') return true;
    int c;
    do {
      c = std::getc(db.file);
    } while (c != EOF && c != '\n');
  }
}

// Cuts a line into fields in place.  Once a field has ended at the newline
// (or at the end of the text) the line has ended and no further field can
// be taken.
class field_cursor {
 public:
  explicit field_cursor(char* line) : rest_(line) {}

  // The next field, ended by one of delimiters, or nullptr when the line has
  // already ended.
  char* take(const char* delimiters) {
    if (ended_) return nullptr;
    char* start = rest_;
    char* stop = std::strpbrk(start, delimiters);
    if (stop == nullptr) {
      rest_ = nullptr;
      ended_ = true;
      ended_at_text_end_ = true;
      return start;
    }
    if (*stop == '\n') ended_ = true;
    *stop = '\0';
    rest_ = stop + 1;
    return start;
  }

  // What follows the last field taken; nullptr when it ended with the text.
  char* rest() const { return rest_; }
  bool ended() const { return ended_; }
  bool ended_at_text_end() const { return ended_at_text_end_; }

 private:
  char* rest_;
  bool ended_ = false;
  bool ended_at_text_end_ = false;
};

// A decimal id that uses the whole field (empty reads as 0).  Values that
// do not fit the id type are refused rather than cut to another id.
template <typename Id>
bool parse_id(const char* field, Id* id) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(field, &end, 10);
  if (*end != '\0') return false;
  if (errno == ERANGE || value > std::numeric_limits<Id>::max()) return false;
  *id = static_cast<Id>(value);
  return true;
}

// The fields both files begin with: the name (it must be name, when one is
// given), the password and the id (it must be id, when no name is given).
template <typename Id>
bool take_leading_fields(field_cursor& fields, Id id, const char* name, char*& name_field,
                         char*& password_field, Id& id_field) {
  name_field = fields.take(":\n");
  if (name_field == nullptr) return false;
  if (name != nullptr && std::strcmp(name_field, name) != 0) return false;
  password_field = fields.take(":\n");
  if (password_field == nullptr) return false;
  char* id_text = fields.take(":\n");
  if (id_text == nullptr || !parse_id(id_text, &id_field)) return false;
  return name != nullptr || id_field == id;
}

// Members separated by ',', ended by a space, the newline or the text's
// end; empty members are left out.
void split_members(char* text) {
  int count = 0;
  char* member = text;
  for (char* p = text;; ++p) {
    char c = *p;
    if (c != ',' && c != ' ' && c != '\n' && c != '\0') continue;
    *p = '\0';
    if (p != member) {
      group_db_members[count++] = member;
      if (count == GROUP_DB_MAX_MEMBERS) break;
    }
    if (c != ',') break;
    member = p + 1;
  }
  group_db_members[count] = nullptr;
  group_db_record.gr_mem = group_db_members;
}

bool parse_group_line(gid_t id, const char* name) {
  group_db_record = group{};
  field_cursor fields(group_db.line);
  if (!take_leading_fields(fields, id, name, group_db_record.gr_name, group_db_record.gr_passwd,
                           group_db_record.gr_gid))
    return false;
  if (fields.ended_at_text_end()) return false;
  split_members(fields.rest());
  return true;
}

bool parse_user_line(uid_t id, const char* name) {
  user_db_record = passwd{};
  field_cursor fields(user_db.line);
  if (!take_leading_fields(fields, id, name, user_db_record.pw_name, user_db_record.pw_passwd,
                           user_db_record.pw_uid))
    return false;
  char* gid_text = fields.take(":\n");
  if (gid_text == nullptr || !parse_id(gid_text, &user_db_record.pw_gid)) return false;
  if (!user_db.seven_fields) {
    // Login class, change and expiry time: present, not kept.
    for (int i = 0; i < 3; ++i)
      if (fields.take(":") == nullptr) return false;
  }
  char* gecos = fields.take(":\n");
  if (gecos == nullptr) return false;
  char* home = fields.take(":\n");
  if (home == nullptr) return false;
  user_db_record.pw_gecos = gecos;
  user_db_record.pw_dir = home;
  char* shell = fields.take(":\n");
  if (shell == nullptr) {
    // Nine fields: the home directory ended the line; the shell is empty.
    if (fields.rest() == nullptr) return false;
    shell = fields.rest();
  }
  user_db_record.pw_shell = shell;
  // One further field is tolerated, a second is not.
  if (fields.rest() != nullptr && std::strchr(fields.rest(), ':') != nullptr) return false;
  return true;
}

}  // namespace

int scan_group_db(gid_t id, const char* name) {
  if (group_db.file == nullptr) return 0;
  while (read_whole_line(group_db)) {
    if (group_db.line[0] == '#') continue;
    if (parse_group_line(id, name)) return 1;
  }
  return 0;
}

int scan_user_db(uid_t id, const char* name) {
  if (user_db.file == nullptr) return 0;
  while (read_whole_line(user_db)) {
    if (user_db.line[0] == '#') continue;
    if (parse_user_line(id, name)) return 1;
  }
  return 0;
}

int group_db_start(int stay_open) {
  if (!start_database(group_db)) return 0;
  group_db.stay_open = stay_open;
  return 1;
}

group* group_db_by_name(const char* name) {
  if (!start_database(group_db)) return nullptr;
  int found = scan_group_db(0, name);
  if (group_db.stay_open == 0) ::endgrent();
  return found != 0 ? &group_db_record : nullptr;
}

int user_db_start(int stay_open) {
  if (!start_database(user_db)) return 0;
  user_db.stay_open = stay_open;
  return 1;
}

passwd* user_db_by_name(const char* name) {
  if (!start_database(user_db)) return nullptr;
  int found = scan_user_db(0, name);
  if (user_db.stay_open == 0) ::endpwent();
  return found != 0 ? &user_db_record : nullptr;
}

int open_user_group_databases(const char* dbdir) {
  close_database(group_db);
  close_database(user_db);
  std::snprintf(group_db.path, sizeof group_db.path, "%s/group", dbdir);
  std::snprintf(user_db.path, sizeof user_db.path, "%s/master.passwd", dbdir);
  // A Linux system's files: passwd in its seven-field form where there is
  // no master.passwd.
  struct stat status;
  user_db.seven_fields = stat(user_db.path, &status) != 0 && errno == ENOENT;
  if (user_db.seven_fields) std::snprintf(user_db.path, sizeof user_db.path, "%s/passwd", dbdir);
  if (!start_database(group_db)) return 0;
  if (!start_database(user_db)) return 0;
  if (pwcache_groupdb(group_db_start, group_db_by_name) == -1) return 0;
  if (pwcache_userdb(user_db_start, user_db_by_name) == -1) return 0;
  return 1;
}
