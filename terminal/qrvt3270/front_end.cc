#include "terminal/qrvt3270/front_end.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "global/process_state.h"
#include "global/records/anchor.h"
#include "global/storage.h"
#include "global/trace.h"
#include "global/calls/qrvtinit.h"
#include "platform/loader/loader.h"
#include "terminal/engine/engine.h"

namespace qrv::fe {
namespace {

constexpr uint8_t kTraceTerminal = 0x97;
constexpr uint8_t kFlagInitFailed = 3;

const char* init_message(int32_t code) {
  switch (code) {
    case 101: return "ZJSI2101E Error processing 3270 terminal command line";
    case 102: return "ZJSI2102E Error, unsupported 3270 screen size";
    case 103: return "ZJSI2103E Error in registration of 3270 terminal";
    case 104: return "ZJSI2104E Error in auto-install of 3270 terminal";
    case 105: return "ZJSI2115E Error, terminal setup failure";
    case 106: return "ZJSI2109E Can not find qrv0cfg";
    case 107: return "ZJSI2108E Target region not found";
    case 108: return "ZJSI2110E Can not find qrv0msg";
    case 109: return "ZJSI2111E Error initialising global config area";
    case 110: return "ZJSI2112E Error retrieving global config";
    case 111: return "ZJSI2113E Error retrieving region config";
    default: return nullptr;
  }
}

std::string signed9(int32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%c%09d", v < 0 ? '-' : '+', v < 0 ? -v : v);
  return text;
}

void display_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The process's working directory becomes ZJDIR's lib/. 0, or the code after the message.
int32_t enter_library_directory() {
  const char* raw = std::getenv("ZJDIR");
  std::string dir = raw != nullptr ? raw : "";
  for (char& c : dir)
    if (c == '\\') c = '/';
  int32_t code = 0;
  if (dir.empty()) {
    code = ENOENT;
  } else if (dir.find(' ') != std::string::npos) {
    code = EINVAL;
  } else if (::chdir((dir + "/lib").c_str()) != 0) {
    code = errno;
  }
  if (code != 0) display_line("ZJDIR invalid: " + signed9(code) + " " + dir);
  return code;
}

// Says that the terminal's request waits for a task process: handed over, and no task
// process took it (its block has no partner) after kWaitNoticeMs. The wait is inside KJ_GREQ,
// so a thread of its own watches; it calls `show` only while the main line is in that call,
// under the lock the main line takes back before it draws again.
class WaitNotice {
 public:
  static constexpr std::chrono::milliseconds kWaitNoticeMs{2000};
  static constexpr std::chrono::milliseconds kLookMs{250};

  explicit WaitNotice(std::function<void()> show) : show_(std::move(show)) {}
  ~WaitNotice() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The main line is about to wait in KJ_GREQ with `rb`.
  void begin(const GlobalRequestBlock* rb) {
    std::lock_guard<std::mutex> l(m_);
    if (!thread_.joinable()) {
      // Every signal stays the main line's (the hang-up ends its key wait): the thread starts
      // with all of them blocked.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      thread_ = std::thread([this] { watch(); });
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    rb_ = rb;
    since_ = std::chrono::steady_clock::now();
    waiting_ = true;
    shown_ = false;
    cv_.notify_all();
  }
  // Back from the wait; true when the notice was shown during it.
  bool end() {
    std::lock_guard<std::mutex> l(m_);
    waiting_ = false;
    return shown_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> l(m_);
    while (!stop_) {
      if (!waiting_ || shown_) {
        cv_.wait(l);
        continue;
      }
      cv_.wait_for(l, kLookMs);
      if (stop_ || !waiting_ || shown_ || std::chrono::steady_clock::now() - since_ < kWaitNoticeMs) continue;
      // Only a request that starts a transaction waits for a task process (the attach makes
      // others first: its connect and the terminal's install).
      const Pcb* own = rb_->pcb;
      const bool starts = rb_->request == 3 || rb_->request == 4;
      if (starts && own != nullptr && rb_->state != kRequesterNotConnected && !own->partner) {
        show_();
        shown_ = true;
      }
    }
  }

  std::function<void()> show_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  const GlobalRequestBlock* rb_ = nullptr;
  std::chrono::steady_clock::time_point since_{};
  bool waiting_ = false;
  bool shown_ = false;
  bool stop_ = false;
};

inline constexpr const char* kMsgWaitForTask = "WAIT FOR TASK";

template <bool DB>
class FrontEnd final : public EngineHost {
 public:
  explicit FrontEnd(Display& display)
      : display_(display), wait_notice_([this] { show_wait_for_task(); }) {}

  int32_t run(const char* parameter) {
    if (int32_t rc = enter_library_directory(); rc != 0) return rc;
    display_line("ZJSI2105I 3270 terminal initialization started");
    tinit::Window window;
    std::string why;
    if (!display_.window(&window.rows, &window.columns, &why)) {
      display_line(why);
      return 1;
    }
    // A transaction named on the command line is handed over by the attach, before the
    // screen is open: a wait for its task process is said on a line of its own.
    wait_notice_.begin(&rb_);
    rc_ = initialise(parameter, &window);
    wait_notice_.end();
    hold_region_library();
    loader().cancel("qrvtinit");
    if (rc_ != 0) {
      flag_ = kFlagInitFailed;
      return finish();
    }
    if (rb_.response != 0 || rb_.state == kRequesterNotConnected) return finish();
    rows_ = rows_byte_;
    columns_ = columns_byte_;
    device_ = display_.open(rows_, columns_, &why);
    if (!device_) {
      display_line(why);
      flag_ = kDisconnectError;
      return finish();
    }
    EngineBinding b;
    b.terminal = &tb_;
    b.request = &rb_;
    b.area = anchor_.area;
    b.trace_request = &trace_;
    b.anchor = &anchor_;
    b.colour_table = colours_;
    b.device = device_.get();
    b.host = this;
    engine_ = std::make_unique<Engine<DB>>(b);
    device_->set_up(10);
    engine_->set_up();
    engine_->set_status_message(kMsgSystem);
    serve_all();
    return finish();
  }

  // EngineHost.
  void* get_task_storage(uint32_t length, uint8_t type) override { return task_get(&rb_, length, type); }
  void free_task_storage(void* data) override { task_free(&rb_, data); }
  bool poll() override {
    if (flag() != kConnected) return true;
    trace_point(0x0203, "gwrk", tb_.request_length);
    if (tb_.request_length != 0) {
      set_flag(kDisconnectError);
      trace_point(0x1209, "ertr", 0);
      return true;
    }
    greq(9);
    if (ended_) return true;
    return rb_.response == 0;
  }
  // The region ended, or its region-global process no longer runs: the conversation cannot
  // go on, and the terminal ends as at a shutdown.
  bool conversation_ended() override {
    RegionArea* a = anchor_.area;
    if (a == nullptr) return false;
    const Pcb* global = a->region_global.get();
    const bool ended = a->region_state == kStateEnded || (global != nullptr && global->pid.get() != 0 && !pcb_owner_runs(global));
    if (ended) {
      anchor_.run_mode = 2;
      ended_ = true;
    }
    return ended;
  }
  void show_user_screen() override {}
  void trace(TraceEntry* request) override {
    if (anchor_.kj_trace != nullptr) anchor_.kj_trace(request);
  }

 private:
  int32_t initialise(const char* parameter, tinit::Window* window) {
    CallPin pin;
    LoadStatus st = loader().enter("QRVTINIT", &pin);
    if (!st.ok()) return -static_cast<int32_t>(st.code == 0 ? 1 : st.code);
    auto fn = reinterpret_cast<tinit::QrvtinitFn>(pin.address());
    uint8_t work2[64] = {}, work4[64] = {};
    return fn(parameter, work2, &detached_, work4, &columns_byte_, &rows_byte_, window, colours_,
              &tb_, &rb_, &anchor_);
  }

  // The anchor's services are qrvgreq's, which qrvtinit loaded: they must outlive its cancel.
  static void hold_region_library() {
    void* address = nullptr;
    Dl_info info{};
    if (loader().resolve("QRVGREQ", &address).ok() && ::dladdr(address, &info) != 0 &&
        info.dli_fname != nullptr) {
      static_cast<void>(loader().load_path(info.dli_fname));
    }
  }

  uint8_t flag() const { return engine_ ? engine_->disconnect_flag() : flag_; }
  void set_flag(uint8_t v) {
    flag_ = v;
    if (engine_) engine_->set_disconnect_flag(v);
  }

  // `point` holds the trace point in its high byte and the entry kind in its low byte.
  void trace_point(uint16_t point, const char* label, uint32_t b) {
    if (anchor_.area == nullptr || anchor_.area->terminal_trace != 1 || anchor_.kj_trace == nullptr) return;
    uint8_t ab[8];
    std::memcpy(ab, label, 4);
    store_be32(ab + 4, b);
    trace_ = make_trace(kTraceTerminal, static_cast<uint8_t>(point >> 8), static_cast<uint8_t>(point & 0xFF), ab);
    anchor_.kj_trace(&trace_);
  }

  // The notice, by the watching thread: on the status line once the screen is open.
  void show_wait_for_task() {
    if (engine_) {
      engine_->set_status_message(kMsgWaitForTask);
      engine_->draw_status_line();
      device_->refresh();
    } else {
      display_line("ZJSI2116I Waiting for a task process");
    }
  }

  // One KJ_GREQ call and the front end's reading of its response. The requests that start a
  // transaction (3, 4) may wait for a task process: that wait is watched.
  void greq(uint8_t code) {
    rb_.request = code;
    rb_.requester_class = kClassTerminalSide;
    const bool watched = code == 3 || code == 4;
    if (watched) wait_notice_.begin(&rb_);
    rc_ = anchor_.kj_greq != nullptr ? anchor_.kj_greq(&rb_) : 8;
    if (watched && wait_notice_.end() && engine_) engine_->set_status_message(kMsgSystem);
    const uint8_t r = rb_.response;
    if (r == 12 || r == 13) {
      anchor_.run_mode = 2;
      ended_ = true;
    } else if (r == 0 || r == 1) {
    } else {
      set_flag(kDisconnectError);
    }
  }

  void serve_loop(uint8_t code) {
    do {
      if (ended_) break;  // a conversation that cannot go on hands nothing back
      greq(code);
      if (ended_) break;
      if (rb_.response == 0) {
        engine_->process_terminal_request();
        code = 5;
      } else {
        trace_point(0x1609, "errr", (uint32_t{rb_.response} << 24) | (uint32_t{rb_.state} << 16) |
                                        (uint32_t{rb_.requester_class} << 8) | rb_.request);
        set_flag(kDisconnectError);
      }
    } while (rb_.state == kRequesterBusy && rb_.response == 0 && flag() == kConnected);
    engine_->clear_status_message();
    engine_->draw_status_line();
  }

  void serve_all() {
    engine_->set_disconnect_flag(kConnected);
    if (rb_.response == 0) {
      engine_->process_terminal_request();
      serve_loop(5);
    } else {
      trace_point(0x1809, "errr", rb_.response);
      set_flag(kDisconnectError);
    }
    if (!ended_ && flag() == kConnected && poll() && !ended_ && flag() == kConnected) {
      engine_->set_status_message(kMsgSystem);
      serve_loop(3);
    }
    while (!ended_ && flag() == kConnected && rb_.state != kRequesterNotConnected) {
      engine_->clear_status_message();
      const bool aid = engine_->wait_for_aid();
      if (ended_ || flag() != kConnected) break;
      engine_->set_status_message(kMsgSystem);
      if (aid) {
        engine_->build_read_modified();
        engine_->hand_back();
        serve_loop(4);
      } else {
        serve_loop(3);
      }
      if (rb_.response != 0) break;
    }
  }

  int32_t finish() {
    trace_point(0x2004, "exit", (uint32_t{rb_.response} << 24) | (uint32_t{rb_.state} << 16) | rb_.request);
    const uint8_t f = flag();
    if (f != kFlagInitFailed && rb_.state == kRequesterIdle) {
      ended_ = false;
      greq(2);
    }
    std::string text;
    // A region going down ends its terminals too, also those its shutdown signals mid-conversation.
    const bool going_down = anchor_.area != nullptr && region_going_down(anchor_.area->region_state);
    if (rb_.response == 12 || rb_.response == 13 || anchor_.run_mode == 2 || going_down) {
      text = "SYSTEM SHUTDOWN";
    } else if (f == kDisconnectError) {
      text = "TERMINAL DISCONNECTED DUE TO ERROR";
    } else if (f == kDisconnectRequested) {
      text = "TERMINAL DISCONNECTED";
    }
    if (f != kFlagInitFailed) {
      if (engine_) {
        engine_->set_status_message(text);
        engine_->draw_status_line();
        device_->refresh();
      }
      int32_t rc = 0;
      (void)call_by_name("QRVGREQT", &rc, &anchor_);
      engine_.reset();
      device_.reset();
      if (!text.empty()) display_line(text);
    } else {
      display_line("ZJSI2100E Error initializing 3270 terminal emulator");
      const char* m = init_message(rc_);
      display_line(m != nullptr ? m : "ZJSI2114E Unknown initialisation error, RC=" + signed9(rc_));
      display_line("");
      display_line("");
      display_line("");
    }
    return rc_;
  }

  Display& display_;
  std::unique_ptr<ScreenDevice> device_;
  std::unique_ptr<Engine<DB>> engine_;
  GlobalRequestAnchor anchor_{};
  GlobalRequestBlock rb_{};
  TerminalBlock tb_{};
  TraceEntry trace_{};
  uint8_t colours_[kColourTableSize] = {};
  tinit::DetachedScreen detached_;
  uint8_t columns_byte_ = 80, rows_byte_ = 25;
  int rows_ = 0;
  int columns_ = 0;
  uint8_t flag_ = kConnected;
  int32_t rc_ = 0;
  bool ended_ = false;
  WaitNotice wait_notice_;  // last: its thread ends before the records it reads
};

}  // namespace

int32_t run_single_byte(const char* parameter, Display& display) {
  FrontEnd<false> fe(display);
  return fe.run(parameter);
}
int32_t run_double_byte(const char* parameter, Display& display) {
  FrontEnd<true> fe(display);
  return fe.run(parameter);
}

}  // namespace qrv::fe
