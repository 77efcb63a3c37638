// The mirror's service of one decoded request: the command issued in this region through the
// program's command slots with RESP, its outcome put into the reply.
#pragma once

#include <array>
#include <vector>

#include "api/vosk.h"
#include "intercomm/qrvxmirr/request.h"
#include "task/records/exec_vector.h"

namespace qrv::mirror {

class Server {
 public:
  Server(vosk_program* p, ExecVector* v) : p_(p), v_(v) {}
  void serve(const Request& r, Reply& out);
  // The last syncpoint flow found its syncpoint refused (the unit was rolled back).
  bool sync_failed() const { return sync_failed_; }
  // The unit is prepared and waits for the initiator's decision.
  bool prepared() const { return prepared_; }
  // The initiator's system (its connection id, blank padded), recorded with a prepared unit.
  void set_partner(const char partner[8]);
  // This mirror decided a unit and keeps its commit record until the initiator shows it
  // heard the answer.
  bool decision_kept() const { return decision_kept_; }
  // The conversation ended; `normal`: the initiator ended it normally, so it acted on every
  // answer it got (a commit record it no longer needs goes).
  void ended(bool normal);

 private:
  void file(const Request& r, Reply& out);
  void link(const Request& r, Reply& out);
  void queue(const Request& r, Reply& out);
  void start(const Request& r, Reply& out);
  void cancel(const Request& r, Reply& out);
  void sync(const Request& r, Reply& out);
  void resolve(const Request& r, Reply& out);
  void forget_decision();
  uint32_t issue(int slot, uint16_t fn, const uint8_t opt[7], void** list);

  vosk_program* p_;
  ExecVector* v_;
  bool sync_failed_ = false;
  bool prepared_ = false;
  bool decision_kept_ = false;  // this mirror decided: its commit record waits for the next flow
  uint8_t decision_id_[16] = {};
  // Units whose resolution was answered "COMMITTED" on this conversation: other regions'
  // (their commit record here goes at a normal end) and this region's own (the asking
  // partner has then heard the outcome).
  std::vector<std::array<uint8_t, 16>> resolved_, own_resolved_;
  char partner_[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  int last_rc_ = 0;  // what the last command answered: VOSK_CONTINUE, VOSK_RETURN or a label
};

}  // namespace qrv::mirror
