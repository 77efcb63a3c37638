/*
 * Plays back scripted APPC results, so conversation code can be driven without a partner. Loading
 * a script also resets the position and the recorded calls, so it comes before the verbs. Each
 * verb then takes the next step, stores its data and codes in the caller's control block, and adds
 * one record to be read back afterwards.
 */
#include <cstring>
#include <vector>

#include "intercomm/qrveappc/appc_fake.h"
#include "platform/appc/appc.h"

namespace {

std::vector<qrv::appcfake::Step> script;
size_t next_step = 0;
std::vector<qrv::appcfake::Call> calls;

void* pointer(const uint8_t* vcb) {
  void* p;
  std::memcpy(&p, vcb + qrv::appc::kVcbPointer, sizeof p);
  return p;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void APPCFAKE_SCRIPT(
    const qrv::appcfake::Step* steps, size_t count) {
  // The steps are copied but not the bytes their data pointers name, which must last until a
  // receive delivers them.
  script.assign(steps, steps + count);
  next_step = 0;
  calls.clear();
}

extern "C" __attribute__((visibility("default"))) const qrv::appcfake::Call* APPCFAKE_CALLS(
    size_t* count) {
  *count = calls.size();
  // Valid until the next verb or script changes the vector.
  return calls.data();
}

extern "C" __attribute__((visibility("default"))) int32_t __APPC_C(void* verb) {
  auto* v = static_cast<uint8_t*>(verb);
  qrv::appcfake::Call c{};
  c.opcode = static_cast<uint16_t>(v[0] | v[1] << 8);
  // Copied before results are stored, so the record shows the verb as issued.
  std::memcpy(c.vcb, v, sizeof c.vcb);
  qrv::appcfake::Step s = next_step < script.size() ? script[next_step++] : qrv::appcfake::Step{};
  if (c.opcode == qrv::appc::kSendData) {
    c.sent_length = static_cast<uint32_t>(v[24] | v[25] << 8);
    std::memcpy(c.sent, pointer(v), std::min<size_t>(c.sent_length, sizeof c.sent));
  }
  if (s.primary == 0) {
    if (c.opcode == qrv::appc::kTpStarted) std::memcpy(v + 18, "TPID0001", 8);
    if (c.opcode == qrv::appc::kAllocate) std::memcpy(v + 18, "\x07\x00\x00\x00", 4);
  }
  if (c.opcode == qrv::appc::kReceiveAndWait) {
    uint32_t max = static_cast<uint32_t>(v[28] | v[29] << 8);
    uint32_t n = std::min(max, s.length);
    if (n != 0) std::memcpy(pointer(v), s.data, n);
    v[22] = s.what_received;
    v[23] = s.data_received;
    v[30] = static_cast<uint8_t>(n);
    v[31] = static_cast<uint8_t>(n >> 8);
  }
  v[4] = static_cast<uint8_t>(s.primary >> 8);
  v[5] = static_cast<uint8_t>(s.primary);
  for (int i = 0; i < 4; ++i) v[6 + i] = static_cast<uint8_t>(s.secondary >> (24 - 8 * i));
  calls.push_back(c);
  return s.primary;
}
