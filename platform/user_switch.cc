#include "platform/user_switch.h"

#include <errno.h>
#include <grp.h>
#include <unistd.h>

int switch_user(const passwd* entry) {
  if (entry == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uid_t old_uid = getuid();
  uid_t old_euid = geteuid();
  gid_t old_gid = getgid();
  gid_t old_egid = getegid();

  // Groups first: afterwards the process may no longer change them.
  if (initgroups(entry->pw_name, entry->pw_gid) != 0) return -1;
  if (setgid(entry->pw_gid) != 0) return -1;
  if (setuid(entry->pw_uid) != 0) return -1;

  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return -1;
  if (ruid != entry->pw_uid || euid != entry->pw_uid || suid != entry->pw_uid ||
      rgid != entry->pw_gid || egid != entry->pw_gid || sgid != entry->pw_gid) {
    errno = EPERM;
    return -1;
  }
  // A user other than root must not be able to take any old id back.
  if (entry->pw_uid != 0) {
    bool regained = (old_uid != entry->pw_uid && setuid(old_uid) == 0) ||
                    (old_euid != entry->pw_uid && setuid(old_euid) == 0) ||
                    (old_gid != entry->pw_gid && setgid(old_gid) == 0) ||
                    (old_egid != entry->pw_gid && setgid(old_egid) == 0);
    if (regained) {
      errno = EPERM;
      return -1;
    }
  }
  return 0;
}
