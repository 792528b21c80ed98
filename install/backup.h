// -b and -B: the old target stays reachable under its backup name.
#pragma once

#include "install/settings.h"
#include "install/target.h"

// Links the existing target under its name with the backup suffix, in the
// target's directory, replacing an older backup.  Other installs of the
// same target may replace it or its backup meanwhile; the steps are then
// tried again, and only a lasting failure ends the run.  Does nothing
// without -b or a target.
void keep_backup(const install_settings& state, const target_place& place, bool target_existed);
