// The system's user and group databases, asked directly: one run looks up
// at most one owner and one group, so nothing is remembered.
#include "platform/pwcache.h"

#include <grp.h>
#include <pwd.h>

int uid_from_user(const char* name, uid_t* uid) {
  // An empty text names nobody; it must not read as id 0.
  if (name == nullptr || *name == '\0') return -1;
  const passwd* record = ::getpwnam(name);
  if (record == nullptr) return -1;
  *uid = record->pw_uid;
  return 0;
}

int gid_from_group(const char* name, gid_t* gid) {
  if (name == nullptr || *name == '\0') return -1;
  const group* record = ::getgrnam(name);
  if (record == nullptr) return -1;
  *gid = record->gr_gid;
  return 0;
}
