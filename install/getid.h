// -N: owner and group names from dbdir/group and dbdir/master.passwd, or,
// where there is no master.passwd, a Linux system's dbdir/passwd.
#pragma once

#include <grp.h>
#include <pwd.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Lines longer than this, with their newline, are dropped.
constexpr std::size_t DATABASE_LINE_SIZE = 1024;
// Members a group record holds at most; longer lists are cut there.
constexpr int GROUP_DB_MAX_MEMBERS = 199;

// One database file: its path, its stream and the line the last record's
// texts point into.
struct database_file {
  std::string path;
  FILE* file = nullptr;
  bool seven_fields = false;  // name:password:uid:gid:gecos:home:shell
  char line[DATABASE_LINE_SIZE] = "";

  database_file() = default;
  database_file(const database_file&) = delete;
  database_file& operator=(const database_file&) = delete;
  ~database_file() { close(); }
  void close();
};

// Both files and the records their lookups fill.
struct user_databases {
  database_file groups;
  database_file users;
  group group_record{};
  char* members[GROUP_DB_MAX_MEMBERS + 1] = {};
  passwd user_record{};
};

// 0 when both files are open, -1 with errno otherwise (after a warning
// naming the file).  Calling it again replaces the earlier files.
int open_user_group_databases(user_databases& db, const char* dbdir);

// The first record of that name, read from the file's first line; nullptr
// when there is none or the file cannot be read.  The record and its texts
// are overwritten by the next lookup in the same file.
group* group_db_by_name(user_databases& db, const char* name);
passwd* user_db_by_name(user_databases& db, const char* name);
