// A scripted __APPC_C (appcfake.so, tests only): each verb takes the next step of the script
// (none left: success) and is recorded with what it sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::appcfake {

struct Step {
  uint16_t primary = 0;
  uint32_t secondary = 0;
  uint8_t what_received = 0;  // RECEIVE_AND_WAIT +22
  uint8_t data_received = 2;  // +23
  const uint8_t* data = nullptr;  // what a RECEIVE_AND_WAIT delivers
  uint32_t length = 0;
};

struct Call {
  uint16_t opcode;
  uint8_t vcb[180];
  uint32_t sent_length;  // SEND_DATA: bytes sent, copied into `sent`
  uint8_t sent[32768];
};

using ScriptFn = void (*)(const Step* steps, size_t count);
using CallsFn = const Call* (*)(size_t* count);

}  // namespace qrv::appcfake
