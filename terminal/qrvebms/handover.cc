// The hand-over of terminal requests: accumulate a request, send and receive, and the
// KJ_GREQ conversation that takes a request to the terminal.
#include <cstring>

#include "global/trace.h"
#include "task/records/dispatcher.h"
#include "task/records/task_services.h"
#include "terminal/qrvebms/bms.h"

namespace qrv::bms {
namespace {

constexpr uint8_t kTypeParticipant = 0xB8;
constexpr uint8_t kRequestWait = 7;
constexpr uint8_t kResponseScheduled = 10;
constexpr uint8_t kResponsePartnerGone = 1;
constexpr uint8_t kResponseRegionEnded = 13;

void* get_storage(const Frame& f, uint32_t length, uint8_t cls) {
  return f.v->services != nullptr ? f.v->services->storage_get(length, cls) : nullptr;
}
void free_storage(const Frame& f, void* data) {
  if (data != nullptr && f.v->services != nullptr) f.v->services->storage_free(data);
}

// Serves the first element handed over while the task waited for its terminal: participant
// work goes to the dispatcher, anything else is traced. The copy is taken off the chain.
void serve_pending(const Frame& f) {
  auto* image = static_cast<uint8_t*>(f.tb->pending_element);
  if (image == nullptr) return;
  if (image[0] == kTypeParticipant) {
    dispatch_participant(f.v, image);
  } else if (f.anchor->kj_trace != nullptr) {
    TraceEntry e = make_trace(kTraceBms, 0xED, 0x0F, image);
    f.anchor->kj_trace(&e);
  }
  f.tb->pending_element = pending_next(image);
  free_storage(f, pending_storage(image));
}

}  // namespace

bool hand_over(const Frame& f, uint8_t request_code) {
  if (f.tb->conversation != nullptr && f.tb->state() == 4) return conversation_request(f, request_code);
  if (f.tb->conversation != nullptr && f.tb->state() == 5) return shipped_request(f, request_code);
  GlobalRequestBlock* rb = f.block;
  rb->request = request_code;
  bool sent = false;
  while (rb->state == kRequesterBusy && f.anchor->kj_greq != nullptr) {
    f.anchor->kj_greq(rb);
    // The terminal went away, or the region ended under the conversation.
    if ((rb->response == kResponsePartnerGone && rb->state != kRequesterBusy) || rb->response == kResponseRegionEnded) {
      state().conversation_lost = true;
    }
    if (rb->response != kResponseScheduled) {
      sent = rb->response == 0;
      break;
    }
    serve_pending(f);
    rb->request = kRequestWait;
  }
  f.tb->output_accumulated = 0;
  return sent;
}

bool accumulate(const Frame& f, const uint8_t* request, uint32_t length) {
  TerminalBlock* tb = f.tb;
  if (tb->output_accumulated == 1) hand_over(f, 5);
  auto* data = static_cast<uint8_t*>(get_storage(f, length, kClassRequest));
  if (data == nullptr) {
    trace(f, 0x1E, kKindError, "trm nstg");
    return false;
  }
  std::memcpy(data, request, length);
  tb->request = data;
  tb->request_length = length;
  tb->output_accumulated = 1;
  tb->input_available = 0;
  return true;
}

bool send_and_receive(const Frame& f, uint8_t read_command, uint32_t* answer_length, bool* terminal_lost) {
  TerminalBlock* tb = f.tb;
  *terminal_lost = state().conversation_lost;
  if (*terminal_lost) return false;
  if (tb->input_available != 1) {
    if (tb->output_accumulated == 1 && tb->request != nullptr && tb->request_length >= 3) {
      tb->request[2] = read_command;
    } else {
      auto* data = static_cast<uint8_t*>(get_storage(f, 3, kClassRequest));
      if (data == nullptr) {
        trace(f, 0x1F, kKindError, "trm nstg");
        return false;
      }
      data[0] = read_command;
      data[1] = 0;
      data[2] = 0;
      tb->request = data;
      tb->request_length = 3;
    }
    if (!hand_over(f, 5)) {
      // No answer came: nothing of the request is taken for one.
      free_storage(f, tb->request);
      tb->request = nullptr;
      tb->request_length = 0;
      // The terminal went away (response 1 out of the conversation) or the region ended
      // while the task waited.
      if (state().conversation_lost) {
        *terminal_lost = true;
        return false;
      }
    }
  }
  uint8_t* s = state().stream;
  uint32_t n = tb->request != nullptr ? tb->request_length : 0;
  if (n > kStreamSize) n = kStreamSize;
  if (n != 0) std::memcpy(s, tb->request, n);
  std::memset(s + n, ' ', kStreamSize - n);
  free_storage(f, tb->request);
  tb->request = nullptr;
  tb->request_length = 0;
  tb->input_available = 0;
  *answer_length = n;
  return true;
}

}  // namespace qrv::bms
