// -N: the owner and group names of -o and -g come from dbdir/group and
// dbdir/master.passwd.  Every lookup reads its file from the first line, so
// the first matching line wins; there is no index.
#include "install/getid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/err.h"
#include "platform/number.h"

namespace {

// Ready to read from the first line: rewound when open, opened otherwise.
bool start_database(database_file& db) {
  if (db.file != nullptr) {
    std::rewind(db.file);
    return true;
  }
  if (db.path.empty()) return false;
  // Close-on-exec: the strip program must not inherit the database.  A
  // FIFO under the name reads as empty instead of hanging the run.
  const int fd = open(db.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  db.file = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (db.file == nullptr) {
    if (fd >= 0) (void)close(fd);
    int saved = errno;  // the caller reports this error after the warning
    report::warn("Can't open `%s'", db.path.c_str());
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
  std::uint64_t value = 0;
  if (field[0] != '\0' &&
      parse_number(field, 10, number_end::whole_text, std::numeric_limits<Id>::max(), &value) != 0)
    return false;
  *id = static_cast<Id>(value);
  return true;
}

// The fields both files begin with: the name, which must be name, the
// password and the id.
template <typename Id>
bool take_leading_fields(field_cursor& fields, const char* name, char*& name_field,
                         char*& password_field, Id& id) {
  name_field = fields.take(":\n");
  if (name_field == nullptr || std::strcmp(name_field, name) != 0) return false;
  password_field = fields.take(":\n");
  if (password_field == nullptr) return false;
  const char* id_text = fields.take(":\n");
  return id_text != nullptr && parse_id(id_text, &id);
}

// Members separated by ',', ended by a space, the newline or the text's
// end; empty members are left out.
void split_members(user_databases& db, char* text) {
  int count = 0;
  char* member = text;
  for (char* p = text;; ++p) {
    char c = *p;
    if (c != ',' && c != ' ' && c != '\n' && c != '\0') continue;
    *p = '\0';
    if (p != member) {
      db.members[count++] = member;
      if (count == GROUP_DB_MAX_MEMBERS) break;
    }
    if (c != ',') break;
    member = p + 1;
  }
  db.members[count] = nullptr;
  db.group_record.gr_mem = db.members;
}

bool parse_group_line(user_databases& db, const char* name) {
  group& record = db.group_record;
  record = group{};
  field_cursor fields(db.groups.line);
  if (!take_leading_fields(fields, name, record.gr_name, record.gr_passwd, record.gr_gid) ||
      fields.ended_at_text_end())
    return false;
  split_members(db, fields.rest());
  return true;
}

bool parse_user_line(user_databases& db, const char* name) {
  passwd& record = db.user_record;
  record = passwd{};
  field_cursor fields(db.users.line);
  if (!take_leading_fields(fields, name, record.pw_name, record.pw_passwd, record.pw_uid))
    return false;
  char* gid_text = fields.take(":\n");
  if (gid_text == nullptr || !parse_id(gid_text, &record.pw_gid)) return false;
  if (!db.users.seven_fields) {
    // Login class, change and expiry time: present, not kept.
    for (int i = 0; i < 3; ++i)
      if (fields.take(":") == nullptr) return false;
  }
  char* gecos = fields.take(":\n");
  if (gecos == nullptr) return false;
  char* home = fields.take(":\n");
  if (home == nullptr) return false;
  record.pw_gecos = gecos;
  record.pw_dir = home;
  char* shell = fields.take(":\n");
  if (shell == nullptr) {
    // Nine fields: the home directory ended the line; the shell is empty.
    if (fields.rest() == nullptr) return false;
    shell = fields.rest();
  }
  record.pw_shell = shell;
  // One further field is tolerated, a second is not.
  if (fields.rest() != nullptr && std::strchr(fields.rest(), ':') != nullptr) return false;
  return true;
}

// Reads file from its first line until parse() takes a line (comments
// skipped); false at its end or when it cannot be read.
template <typename Parse>
bool find_record(database_file& file, Parse parse) {
  if (!start_database(file)) return false;
  while (read_whole_line(file)) {
    if (file.line[0] == '#') continue;
    if (parse()) return true;
  }
  return false;
}

}  // namespace

group* group_db_by_name(user_databases& db, const char* name) {
  return find_record(db.groups, [&] { return parse_group_line(db, name); }) ? &db.group_record
                                                                            : nullptr;
}

passwd* user_db_by_name(user_databases& db, const char* name) {
  return find_record(db.users, [&] { return parse_user_line(db, name); }) ? &db.user_record
                                                                          : nullptr;
}

int open_user_group_databases(user_databases& db, const char* dbdir) {
  db.groups.close();
  db.users.close();
  const std::string directory(dbdir);
  db.groups.path = directory + "/group";
  db.users.path = directory + "/master.passwd";
  // A Linux system's files: passwd in its seven-field form where there is
  // no master.passwd.
  struct stat status;
  db.users.seven_fields = stat(db.users.path.c_str(), &status) != 0 && errno == ENOENT;
  if (db.users.seven_fields) db.users.path = directory + "/passwd";
  if (!start_database(db.groups) || !start_database(db.users)) return -1;
  return 0;
}

void database_file::close() {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
}
