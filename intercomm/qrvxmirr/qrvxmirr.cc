// QRVXMIRR: the mirror (transactions CVMI and CPMI). Started by an attach as a plain
// conversation, it serves the requests another region's function-shipping exits send: each
// is issued in this region as the command it stands for, with the mirror's own argument list
// and RESP, and answered in the layout the exits read; then the next request is received on
// the same conversation.
//
// The mirror's unit of work is the initiator's: it takes a syncpoint only when told ("SYNC-xx"
// commits, "ROLL-xx" rolls back, "PREP-xx" prepares it for a later "SYNC-xx" or "ROLL-xx") and
// ends after a "-EB" commit or rollback. A conversation that ends in any other way rolls its
// work back, unless the unit is prepared: then it is left in doubt for the resolution. "RSLV"
// asks the outcome of a unit of work this region took part in. A request it cannot decode is answered with the response code
// X'FF' and the mirror goes on.
#include <algorithm>
#include <cstring>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "global/records/conversation_block.h"
#include "global/records/terminal_block.h"
#include "global/records/tmp_records.h"
#include "intercomm/qrvxmirr/request.h"
#include "intercomm/qrvxmirr/serve.h"
#include "platform/codeset/codeset.h"
#include "platform/rfh/units.h"
#include "task/records/exec_vector.h"

namespace qrv::mirror {
namespace {

unsigned char ws[16];
vosk::Program prog(ws, sizeof ws);

// The request being served, apart from the buffer its reply is built in.
uint8_t request_copy[65540];

// Whether the initiator ended the conversation normally. Over the QKN link the transport's
// end kind says so (an abnormal end or a lost link ends the receive without an error too);
// over APPC a normal deallocation is the end without an error.
bool ended_normally(const ConversationBlock* b) {
  if (b->response != 0) return false;
  return b->xport_function == 0 || b->xport_rc == kXportKind12;
}

}  // namespace
}  // namespace qrv::mirror

using namespace qrv;
using namespace qrv::mirror;

extern "C" __attribute__((visibility("default"))) int32_t QRVXMIRR(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  ExecVector* v = nullptr;
  KJQRV_GET_ADDRESS(reinterpret_cast<void**>(&v));
  GlobalRequestAnchor* a = v != nullptr ? v->anchor : nullptr;
  TerminalBlock* t = a != nullptr && a->blocks != nullptr ? a->blocks->terminal : nullptr;
  ConversationBlock* b = t != nullptr ? t->conversation : nullptr;
  if (b == nullptr) return 0;
  if (b->buffer == nullptr) b->buffer = static_cast<uint8_t*>(a->intersystem_buffer);
  if (b->buffer == nullptr) return 0;
  const uint32_t room = record_room(b->buffer);

  // The first record came with the attach: the task's terminal input.
  uint32_t n = std::min<uint32_t>(t->request != nullptr ? t->request_length : 0, room);
  if (n > 0) std::memcpy(request_copy, t->request, n);
  bool committed_end = false;
  Server server(prog.raw(), v);
  char partner[8];
  std::memset(partner, ' ', 8);
  if (b->connection != nullptr) std::memcpy(partner, b->connection->base.id, 4);
  server.set_partner(partner);
  while (n > 0) {
    const Request r = decode(request_copy, n);
    Reply reply(b->buffer + 8, room);
    server.serve(r, reply);
    b->data_length = static_cast<uint32_t>(reply.finish());
    if (b->data_length == 0) {
      // An answer too long for the buffer: the request cannot be served.
      Reply refused(b->buffer + 8, room);
      const uint8_t fn[2] = {r.function[0], r.function[1]};
      const uint8_t ff = 0xFF;
      refused.file(fn, &ff, 1);
      b->data_length = static_cast<uint32_t>(refused.finish());
    }
    b->response = 0;
    // A task-end commit this mirror decided is answered with the turn: the initiator's
    // normal end then shows the answer arrived.
    if (r.kind == Kind::kSync && r.task_end && !r.prepare && !server.decision_kept()) {
      conversation_step(a, b, kConvSend2);
      committed_end = !r.rollback && !server.sync_failed();
      conversation_end(a, b, true);
      break;
    }
    if (r.kind == Kind::kSync && r.task_end && server.decision_kept()) committed_end = true;
    conversation_step(a, b, kConvSendReceive);
    if (b->response != 0 || b->state == 0 || b->data_length < 4) {
      server.ended(ended_normally(b));
      break;
    }
    n = std::min<uint32_t>(b->data_length, room);
    std::memcpy(request_copy, b->buffer + 8, n);
  }
  if (!committed_end && server.prepared()) {
    // The decision never came: the unit stays prepared, out of this task's reach.
    rfh::UnitRequest u;
    rfh::unit(rfh::kUnitDetach, &u);
  }
  if (!committed_end) vosk_syncpoint(prog.raw(), 1);
  return 0;
}
