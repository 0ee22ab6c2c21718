// The decision of what an earlier run's record lets this program end, the same on every system.
#include "platform/process_identity.h"

namespace kelmot::platform {

EarlierChildEnd planEarlierChildEnd(const ProcessIdentity& who, const RecordedProcessFacts& facts,
                                    long systemIds) {
  EarlierChildEnd plan;
  // Never the system's own, never ourselves or whoever started us, whatever the record says.
  if (who.id <= systemIds || who.id == facts.self || who.id == facts.parent) return plan;
  // A process that merely got the id later, or any process of another session or account,
  // is nobody's to end on a file's word; and nothing of its group or job either.
  if (!facts.now || *facts.now != who || !facts.ours) return plan;
  plan.process = true;
  // A group id is a process id too: a group that this process no longer leads is somebody
  // else's, and this program's own group would take the program with it.
  plan.group = (facts.leadsItsGroup && !facts.inOurGroup) || facts.inNamedJob;
  return plan;
}

}  // namespace kelmot::platform
