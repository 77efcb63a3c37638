// The in-doubt resolver's pass: each unit of work in doubt in this region's registry is
// settled by the answer of the partner whose answer decides it. "COMMITTED": committed here
// (a unit this region initiated keeps its commit record while other partners are prepared);
// "ROLLEDBACK": backed out; "PENDING" or no answer: left for a later pass.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rfh/units.h"

namespace qrv::cvrs {

// Asks the partner of `u` for the outcome of its unit; true with *answer (rfh::kAnswer*) when
// an answer came.
using AskPartner = std::function<bool(const rfh::InDoubtUnit& u, uint8_t* answer)>;

// After a "COMMITTED": `durable` when the unit is committed here. The question's
// conversation then ends, normally only when durable (the partner keeps its commit record
// otherwise).
using Settled = std::function<void(const rfh::InDoubtUnit& u, bool durable)>;

struct PassResult {
  int committed = 0;
  int backed_out = 0;
  int waiting = 0;  // pending, unanswered, or its resolution failed (tried again)
};

PassResult resolve_in_doubt(const AskPartner& ask, const Settled& settled = {});

}  // namespace qrv::cvrs
