// Dropping to another user for good.
#pragma once

#include <pwd.h>

// initgroups (the user's own supplementary groups only), setgid, setuid, then
// a check that the old user and group ids can no longer be regained.
// Returns 0, or -1 with errno when any step fails.
int switch_user(const passwd* entry);
