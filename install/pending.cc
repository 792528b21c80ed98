#include "install/pending.h"

#include <unistd.h>

#include "install/strip.h"
#include "install/target.h"
#include "platform/err.h"

namespace {

pending_work work;

// Flags first: the old target is then as it was before the run, whatever
// else fails to go.
void undo_pending_work() {
  if (work.target != nullptr) work.target->put_back();
  if (work.file_to_remove != nullptr) (void)unlink(work.file_to_remove);
  if (work.workspace != nullptr) remove_strip_workspace(*work.workspace);
  work = {};
}

}  // namespace

pending_work& pending() {
  static const bool registered = (report::set_fatal_cleanup(undo_pending_work), true);
  (void)registered;
  return work;
}
