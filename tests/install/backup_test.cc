// The numbered backups' names: which entries count as a target's numbered
// backups, and the number one above the highest, of any length.
#include "install/backup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BackupNumber, OnlyTheTargetsOwnDecimalNumbersCount) {
  struct test_case {
    const char* entry;
    const char* name;
    const char* number;  // "" when the entry is no numbered backup of name
  };
  const test_case cases[] = {
      {"f.~1~", "f", "1"},
      {"f.~10~", "f", "10"},
      {"f.~99999999999999999999~", "f", "99999999999999999999"},
      {"f.c.~7~", "f.c", "7"},
      {"f.~01~", "f", ""},  // GNU's count skips a leading 0
      {"f.~0~", "f", ""},
      {"f.~~", "f", ""},
      {"f.~", "f", ""},
      {"f.~1", "f", ""},
      {"f~", "f", ""},
      {"f.~1x~", "f", ""},
      {"f.~-1~", "f", ""},
      {"f.~+1~", "f", ""},
      {"f.~ 1~", "f", ""},
      {"g.~1~", "f", ""},
      {"ff.~1~", "f", ""},  // another target's backup
      {"f.~1~", "f.~1~", ""},
      {"f.old", "f", ""},
  };
  for (const test_case& c : cases)
    EXPECT_EQ(backup_number(c.entry, c.name), c.number) << c.entry << " of " << c.name;
}

TEST(BackupNumber, NextIsOneAboveInDecimalOfAnyLength) {
  struct test_case {
    const char* number;
    const char* next;
  };
  const test_case cases[] = {
      {"", "1"},
      {"1", "2"},
      {"8", "9"},
      {"9", "10"},
      {"19", "20"},
      {"99", "100"},
      {"109", "110"},
      {"4294967295", "4294967296"},
      {"99999999999999999999", "100000000000000000000"},
  };
  for (const test_case& c : cases) EXPECT_EQ(next_backup_number(c.number), c.next) << c.number;
}

// A source whose target is another source's backup: the names it may be
// the backup of under each naming.
TEST(BackupNumber, BackedUpNamesFollowTheNaming) {
  struct test_case {
    backup_naming naming;
    const char* suffix;
    const char* entry;
    const char* by_suffix;
    const char* by_number;
  };
  const test_case cases[] = {
      {backup_naming::suffix, ".old", "f.old", "f", ""},
      {backup_naming::suffix, ".old", "f.~1~", "", ""},
      {backup_naming::suffix, ".old", "f", "", ""},
      {backup_naming::numbered, ".old", "f.~12~", "", "f"},
      {backup_naming::numbered, ".old", "f.old", "", ""},
      {backup_naming::numbered, ".old", "f.~0~", "", ""},
      {backup_naming::numbered, ".old", "a.~1~.~2~", "", "a.~1~"},
      {backup_naming::existing, "~", "f.~3~", "f.~3", "f"},
      {backup_naming::existing, "~", "f~", "f", ""},
      {backup_naming::existing, ".bak", "f.bak", "f", ""},
  };
  for (const test_case& c : cases) {
    install_settings state;
    state.backup_names = c.naming;
    state.backup_suffix = c.suffix;
    const auto names = backed_up_names(state, c.entry);
    EXPECT_EQ(names[0], c.by_suffix) << c.entry;
    EXPECT_EQ(names[1], c.by_number) << c.entry;
  }
}

}  // namespace
