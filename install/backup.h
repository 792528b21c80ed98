// -b and -B: the old target stays reachable under its backup name.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "install/settings.h"
#include "install/target.h"

// Links the existing target under its backup name in the target's
// directory: the name with the suffix, replacing an older backup, or a
// numbered name NAME.~N~ one above the highest there.  Other installs of
// the same target may replace it or its backups meanwhile; the steps are
// then tried again (a numbered name taken meanwhile is counted anew), and
// only a lasting failure ends the run.  Does nothing without -b or a
// target.
void keep_backup(const install_settings& state, const target_place& place, bool target_existed);

// The number of a numbered backup of name, entry being NAME.~N~ with N
// decimal digits, the first not 0 (as GNU counts them); empty otherwise.
std::string_view backup_number(std::string_view entry, std::string_view name);

// The decimal text one above number ("" counts as 0), of any length.
std::string next_backup_number(std::string_view number);

// The names whose backup entry may be under the settings' naming: the name
// before the suffix, and with numbered or existing the name before a
// .~N~ (an empty view where there is none).  Tells whether a source's
// target is another's backup.
std::array<std::string_view, 2> backed_up_names(const install_settings& state,
                                                std::string_view entry);
