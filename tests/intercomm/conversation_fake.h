// A scripted command module for the function-shipping tests: each step is recorded (function,
// state, the record sent) and a send-and-receive or receive delivers the next scripted record
// with the turn; a script that has run out answers as a partner that ended the conversation.
// Also the task's session request: KJ_TMP table 12 is answered here (the conversation block
// of the test, or a refusal) while every other table goes to the region's service.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "global/records/conversation_block.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "global/records/terminal_block.h"
#include "platform/codeset/codeset.h"
#include "task/testing/harness.h"

namespace qrv::shiptest {

struct Step {
  uint8_t function = 0;
  uint8_t state = 0;  // before the step
  std::vector<uint8_t> record;  // what was in the buffer from +8 (sends)
};

struct Scripted {
  std::vector<Step> steps;
  std::deque<std::vector<uint8_t>> replies;  // records from their length field
  uint16_t fail_response = 0;                // not 0: the next step fails with it
  uint8_t state_after_reply = 2;
  std::string accept_user;  // the user id an accept reports at the caller context's +0x0c

  ConversationBlock block{};
  SessionEntry session{};  // what an accept binds the conversation to
  SessionEntry* bound = nullptr;  // or this one (a session in the region's area) when set
  std::vector<uint8_t> buffer = std::vector<uint8_t>(8 + 65540, 0);

  // Session requests of the exits.
  int session_result = kTmpDone;
  std::vector<std::string> session_keys;
  int given_back = 0;
  KjTmpFn real_tmp = nullptr;

  void reset(uint8_t state = 0) {
    steps.clear();
    replies.clear();
    fail_response = 0;
    std::memset(&block, 0, sizeof block);
    std::fill(buffer.begin(), buffer.end(), 0);
    const uint32_t whole = static_cast<uint32_t>(buffer.size());
    buffer[1] = static_cast<uint8_t>(whole >> 16);
    buffer[2] = static_cast<uint8_t>(whole >> 8);
    buffer[3] = static_cast<uint8_t>(whole);
    block.buffer = buffer.data();
    block.state = state;
    block.module = &module;
    session_keys.clear();
    given_back = 0;
    session_result = kTmpDone;
  }

  static Scripted& current() {
    static Scripted s;
    return s;
  }

  static int32_t module(void*, void* conversation) {
    Scripted& s = current();
    auto* b = static_cast<ConversationBlock*>(conversation);
    Step st;
    st.function = b->function;
    st.state = b->state;
    const bool sends = b->function == kConvSendReceive || b->function == kConvSend ||
                       b->function == kConvSend2;
    if (sends) st.record.assign(b->buffer + 8, b->buffer + 8 + b->data_length);
    s.steps.push_back(st);
    if (s.fail_response != 0) {
      b->response = s.fail_response;
      s.fail_response = 0;
      b->state = 1;
      return 0;
    }
    b->response = 0;
    switch (b->function) {
      case kConvSendReceive:
      case kConvReceive:
        if (s.replies.empty()) {
          b->data_length = 0;
          b->state = 0;
        } else {
          const std::vector<uint8_t> r = s.replies.front();
          s.replies.pop_front();
          std::memcpy(b->buffer + 8, r.data(), r.size());
          b->data_length = static_cast<uint32_t>(r.size());
          b->state = s.state_after_reply;
        }
        break;
      case kConvSend:
        b->state = 2;
        break;
      case kConvAccept:
        b->state = 3;
        b->conversation_type = 2;
        std::memcpy(b->session_id, "S001", 4);
        std::memcpy(s.session.system, "RB01", 4);
        if (b->caller_context != nullptr && !s.accept_user.empty()) {
          std::string u = s.accept_user;
          u.resize(8, ' ');
          std::memcpy(static_cast<uint8_t*>(b->caller_context) + 0x0c, u.data(), 8);
        }
        b->session = s.bound != nullptr ? s.bound : &s.session;
        break;
      default:
        b->state = 0;
        break;
    }
    return 0;
  }

  static int32_t tmp(TmpRequest* r) {
    Scripted& s = current();
    if (r->function != kTmpSessions) return s.real_tmp(r);
    if (r->operation == kOpGiveBack) {
      ++s.given_back;
      r->result = kTmpDone;
      return 0;
    }
    s.session_keys.emplace_back(r->key, 8);
    r->result = static_cast<uint8_t>(s.session_result);
    r->extension = s.session_result == kTmpDone ? &s.block : nullptr;
    return 0;
  }
};

// A record: its length, X'12F2', then `body`.
inline std::vector<uint8_t> record_of(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> r{static_cast<uint8_t>((body.size() + 4) >> 8),
                         static_cast<uint8_t>(body.size() + 4), 0x12, 0xF2};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

inline std::vector<uint8_t> ebcdic(const std::string& text) {
  std::vector<uint8_t> v(text.size());
  latin1_to_ebcdic(text.data(), v.data(), text.size());
  return v;
}

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A long element of a file or LINK request or reply: its length, type and data.
inline std::vector<uint8_t> element(uint8_t type, const std::vector<uint8_t>& data) {
  const size_t n = data.size() + 3;
  return bytes({static_cast<int>(n >> 8), static_cast<int>(n & 0xFF), type}) + data;
}

// The attach header of a conversation's first request, for the mirror "CPMI".
inline std::vector<uint8_t> attach_header() {
  return bytes({0x0D, 0x85, 0x02, 0x02, 0x01, 0x02, 0x00, 0x00, 0x04}) + ebcdic("CPMI");
}

// The mirror run on scripted requests in a harness task: the task's terminal block holds the
// scripted conversation (accepted, may send) and its first request as terminal input.
class MirrorSession {
 public:
  void attach(TaskHarness& h) {
    Scripted::current().reset(2);
    terminal_.clear_image();
    terminal_.set_terminal_id("S001");
    terminal_.set_state(4);
    terminal_.conversation = &Scripted::current().block;
    saved_terminal_ = h.block().terminal;
    h.block().terminal = &terminal_;
    saved_buffer_ = h.vector().anchor->intersystem_buffer;
    h.vector().anchor->intersystem_buffer = Scripted::current().buffer.data();
  }
  void detach(TaskHarness& h) {
    h.block().terminal = saved_terminal_;
    h.vector().anchor->intersystem_buffer = saved_buffer_;
  }
  // Runs QRVXMIRR on `requests` (the first comes with the attach) as task `task_number`; its
  // replies, one per step that sent.
  std::vector<std::vector<uint8_t>> serve(TaskHarness& h, std::vector<std::vector<uint8_t>> requests,
                                          uint32_t task_number) {
    Scripted& s = Scripted::current();
    s.reset(2);
    s.block.conversation_type = 2;
    first_ = requests.front();
    terminal_.request = first_.data();
    terminal_.request_length = static_cast<uint32_t>(first_.size());
    for (size_t i = 1; i < requests.size(); ++i) s.replies.push_back(requests[i]);
    h.block().task_number = task_number;
    result = h.run("QRVXMIRR");
    terminal_.request = nullptr;
    terminal_.request_length = 0;
    std::vector<std::vector<uint8_t>> out;
    for (const auto& st : s.steps)
      if (!st.record.empty()) out.push_back(st.record);
    return out;
  }
  std::vector<uint8_t> functions() const {
    std::vector<uint8_t> f;
    for (const auto& st : Scripted::current().steps) f.push_back(st.function);
    return f;
  }
  int result = 0;

 private:
  TerminalBlock terminal_;
  TerminalBlock* saved_terminal_ = nullptr;
  void* saved_buffer_ = nullptr;
  std::vector<uint8_t> first_;
};

}  // namespace qrv::shiptest
