// Fuzz target: a partner's reply as the function-shipping exits read it. Byte 0 picks the
// command (file read into an area or with SET, read next, delete, LINK, temporary-storage and
// transient-data reads, START, CANCEL), byte 1 its option bits; the rest is the reply record
// the command module delivers. The caller's areas are exactly as long as the command says, so
// AddressSanitizer sees any write past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "global/records/conversation_block.h"
#include "global/records/tmp_request.h"
#include "intercomm/qrvexfpf/qrvexfpf.h"
#include "task/records/exec_vector.h"
#include "task/records/task_services.h"

namespace {

using namespace qrv;

struct Services : TaskServices {
  std::vector<void*> taken;
  void* storage_get(uint32_t length, uint8_t) override {
    void* p = std::malloc(length == 0 ? 1 : length);
    taken.push_back(p);
    return p;
  }
  int storage_free(void*) override { return 0; }
  VirtualFiles& files() override { std::abort(); }
  ProgramModules& modules() override { std::abort(); }
};

ExecVector v;
GlobalRequestAnchor anchor;
vosk_eib eib;
ConversationBlock block;
Services services;
std::vector<uint8_t> buffer(8 + 65540, 0);
const uint8_t* reply = nullptr;
size_t reply_length = 0;

int32_t module(void*, void* conversation) {
  auto* b = static_cast<ConversationBlock*>(conversation);
  const size_t n = reply_length < 65535 ? reply_length : 65535;
  std::memcpy(b->buffer + 8, reply, n);
  b->data_length = static_cast<uint32_t>(n);
  b->state = 2;
  b->response = 0;
  return 0;
}

int32_t tmp(TmpRequest* r) {
  r->result = 0;
  r->extension = &block;
  return 0;
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  v.anchor = &anchor;
  v.eib = &eib;
  v.services = &services;
  anchor.kj_tmp = &tmp;
  anchor.intersystem_buffer = buffer.data();
  buffer[1] = 0x01, buffer[2] = 0x00, buffer[3] = 0x0C;
  QRVEXFPF(&v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  setup();
  reply = data + 2;
  reply_length = size - 2;
  std::memset(&block, 0, sizeof block);
  block.buffer = buffer.data();
  block.module = &module;
  block.state = 2;
  std::memset(v.present, 0, sizeof v.present);

  uint8_t a0[9] = {};
  void* list[17] = {};
  list[0] = a0;
  auto give = [&](int n, void* p) {
    list[n] = p;
    v.present[n - 1] = 1;
  };
  char name[8] = {'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '}, sysid[4] = {'R', 'B', '0', '1'};
  auto* area = static_cast<uint8_t*>(std::malloc(80));
  auto* key = static_cast<uint8_t*>(std::malloc(16));
  std::memset(key, 'K', 16);
  uint8_t len[2] = {0, 80}, kl[2] = {0, 16}, item[2] = {0, 1}, bid[2] = {0, 1};
  void* pointer = nullptr;
  const bool set = (data[1] & 0x01) != 0;
  give(1, name);
  give(7, sysid);
  int32_t (*exit)(void**) = KJXFILEX;
  switch (data[0] % 8) {
    case 0:  // READ
    case 1:  // READNEXT
      a0[0] = 0x06, a0[1] = data[0] % 8 == 0 ? 0x02 : 0x0E, a0[5] = set ? 0x01 : 0;
      give(2, set ? static_cast<void*>(&pointer) : area);
      give(3, len), give(4, key), give(5, kl), give(6, bid);
      break;
    case 2:  // DELETE
      a0[0] = 0x06, a0[1] = 0x08;
      give(3, len), give(4, key), give(5, kl);
      break;
    case 3:  // LINK
      a0[0] = 0x0E, a0[1] = 0x02;
      give(2, len), give(3, area);
      break;
    case 4:  // READQ TS
    case 5:  // READQ TD
      exit = KJXTSTDX;
      a0[0] = data[0] % 8 == 4 ? 0x0A : 0x08, a0[1] = 0x04, a0[5] = set ? 0x01 : 0;
      a0[7] = data[1] & 0x08;
      give(2, set ? static_cast<void*>(&pointer) : area);
      give(3, len), give(5, item);
      break;
    case 6:  // START
      exit = KJXSCHDX;
      a0[0] = 0x10, a0[1] = 0x08;
      give(3, sysid);
      break;
    default:  // CANCEL
      exit = KJXSCHDX;
      a0[0] = 0x10, a0[1] = 0x0C;
      break;
  }
  exit(list);
  std::free(area);
  std::free(key);
  for (void* p : services.taken) std::free(p);
  services.taken.clear();
  return 0;
}
