/*
 * Runs one pass over the in-doubt list: each unit is put to `ask`, resolved through rfh::unit when
 * the answer is final, and counted once as waiting, committed or backed out.
 */
#include "intercomm/qrvxcvrs/resolver.h"

#include <cstring>
#include <vector>

namespace qrv::cvrs {

PassResult resolve_in_doubt(const AskPartner& ask, const Settled& settled) {
  PassResult out;
  std::vector<rfh::InDoubtUnit> units;
  uint32_t count = 0;
  if (!rfh::units_in_doubt(16, &units, &count)) return out;
  for (const rfh::InDoubtUnit& u : units) {
    uint8_t answer = 0;
    // `answer` is judged only after `ask` returned true; a pending or unknown value leaves the
    // unit untouched here.
    if (!ask(u, &answer) || (answer != rfh::kAnswerCommitted && answer != rfh::kAnswerRolledBack)) {
      ++out.waiting;
      continue;
    }
    rfh::UnitRequest r;
    std::memcpy(r.id, u.id, sizeof r.id);
    const bool commit = answer == rfh::kAnswerCommitted;
    // The partners prepared under a unit this region initiated ask this region in turn.
    r.keep = commit && u.deciding == 2 ? 1 : 0;
    rfh::unit(commit ? rfh::kUnitResolveCommit : rfh::kUnitResolveBackout, &r);
    const bool done = r.status[0] == '0' && r.status[1] == '0';
    // Backouts are not reported to `settled`, only commits, including failed ones.
    if (commit && settled) settled(u, done);
    if (!done) {
      ++out.waiting;
    } else if (commit) {
      ++out.committed;
    } else {
      ++out.backed_out;
    }
  }
  return out;
}

}  // namespace qrv::cvrs
