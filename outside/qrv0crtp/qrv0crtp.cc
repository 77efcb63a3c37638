// qrv0crtp: the daemon client (qrv0crtp.h). Each call is one conversation per request with
// the console daemon's named-pipe server, whose name comes from the global configuration's
// message queue key, read afresh on every call. Message texts the daemon sends back are
// written on standard output. A reply refuses when it carries CD0103, CD0114, CD0115,
// CD0122, CD0123, CD0124 or CD0126.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outside/qkn/qkn.h"
#include "outside/qrv0crtp/qrv0crtp.h"
#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/bytes/bytes.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"
#include "region/qrvmd/daemon_request.h"

namespace qrv::crtp {
namespace {

using md::DaemonRequest;

// Turns a function number into daemon requests and holds one conversation for each over its own
// connection. QRV0CRTP names the service from the configured key, builds the requests, obtains the
// transport's functions and runs the requests in order. A conversation sends the request, prints
// what comes back, acknowledges intermediate replies and ends at the first other reply. A missing
// daemon or transport failure ends the whole batch, while a refusal is remembered and the
// remaining requests still go out.
const char* const kRefusals[] = {"CD0103", "CD0114", "CD0115", "CD0122",
                                 "CD0123", "CD0124", "CD0126"};

bool refusal(const std::string& text) {
  // The identifier follows the "ZJ" prefix, so in "ZJCD0103E text" the six characters from offset
  // 2 are compared. The length check guarantees that they are there.
  if (text.size() < 8 || text.compare(0, 2, "ZJ") != 0) return false;
  for (const char* id : kRefusals)
    if (text.compare(2, 6, id) == 0) return true;
  return false;
}

// The caller's region name, from the process's configuration record.
void caller_region(char* out8) {
  // Blanks stand for the default region and remain in place when the record cannot be reached.
  std::memset(out8, ' ', 8);
  void* address = nullptr;
  if (!loader().bind(cfg::kQrv0Cfgp, &address).ok()) return;
  cfg::CfgRecord* r = reinterpret_cast<cfg::CfgRecordFn>(address)();
  if (r != nullptr) std::memcpy(out8, r->region_name, 8);
}

// A text of the 64-byte buffer: up to a NUL, at most `max` characters.
std::string buffer_text(const uint8_t* buffer, size_t max) {
  if (buffer == nullptr) return "";
  size_t n = 0;
  while (n < max && n < 64 && buffer[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(buffer), n);
}

DaemonRequest blank_request(uint16_t code, const char* region) {
  DaemonRequest r;
  // Blanks come first because the later steps fill only parts of the request; what they leave,
  // such as the rest of a short argument, goes out as blanks.
  std::memset(r.bytes, ' ', sizeof r.bytes);
  r.set_code(code);
  r.set_data_length(0);
  r.set_pid(static_cast<uint32_t>(::getpid()));
  std::memcpy(r.region(), region, 8);
  return r;
}

void with_argument(DaemonRequest* r, const std::string& text) {
  size_t n = text.size() < md::kArgumentSize ? text.size() : md::kArgumentSize;
  std::memcpy(r->at(md::kArgumentOffset), text.data(), n);
  // The length covers the full argument field whatever the text's size, and counts from the end of
  // the header, not from the start of the request.
  r->set_data_length(static_cast<uint16_t>(md::kArgumentOffset - md::kHeaderSize + md::kArgumentSize));
}

std::string reply_text(const DaemonRequest& r, size_t length) {
  // This check also keeps the subtraction below from wrapping around.
  if (length < md::kHeaderSize) return "";
  size_t n = r.data_length();
  if (n > md::kDataSize) n = md::kDataSize;
  // The length the reply claims is not enough: if it says 100 data bytes but 40 arrived after the
  // header, 40 are used.
  if (n > length - md::kHeaderSize) n = length - md::kHeaderSize;
  std::string text(reinterpret_cast<const char*>(r.data()), n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are already gone, so a line break inside the text becomes "?" and a reply
  // prints as one line.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

class Conversation {
 public:
  explicit Conversation(const qkn::QknApi& api) : api_(api) {}

  int32_t run(const std::string& service, const DaemonRequest& request) {
    uint32_t conn = 0;
    int32_t r = qkn::fold_result(api_.connect(service.c_str(), "", &conn, nullptr, 0));
    // Only a loss while connecting means that there is no daemon; a failure later in the
    // conversation is reported as kTransport.
    if (r == qkn::kLost) return kNoDaemon;
    if (r != qkn::kOk) return kTransport;
    int32_t result = exchange(conn, request);
    // exchange has several early returns, and all of them come back here, so an opened connection
    // is ended whatever the result.
    api_.end(conn);
    return result;
  }

 private:
  int32_t exchange(uint32_t conn, const DaemonRequest& request) {
    if (api_.send(conn, request.bytes, sizeof request.bytes, nullptr, 0) != qkn::kOk) return kTransport;
    bool refused = false;
    std::string last;
    for (;;) {
      DaemonRequest reply;
      // Cleared for each reply, so a short one cannot show bytes of the one before it.
      std::memset(reply.bytes, 0, sizeof reply.bytes);
      uint32_t length = 0;
      if (api_.receive(conn, reply.bytes, sizeof reply.bytes, &length, nullptr, 0) != qkn::kOk)
        return kTransport;
      uint16_t code = length >= 2 ? reply.code() : 0;
      std::string text = (code == md::kReplyIntermediate || code == md::kReplyFinal)
                             ? reply_text(reply, length)
                             : "";
      // A final reply may repeat the last message, and that copy is not printed again.
      // Intermediate texts are printed even when they are equal.
      if (!text.empty() && (code == md::kReplyIntermediate || text != last)) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        last = text;
      }
      // One refusal in the conversation is enough; a later reply without one does not reset it.
      if (refusal(text)) refused = true;
      if (code != md::kReplyIntermediate) break;
      // One short acknowledgement: the reply's own header, so the final reply that follows
      // still carries the last message.
      if (api_.send(conn, reply.bytes, md::kHeaderSize, nullptr, 0) != qkn::kOk) return kTransport;
    }
    return refused ? kRefused : kAccepted;
  }

  // Only a reference is kept, so the api object must outlive the conversation.
  const qkn::QknApi& api_;
};

}  // namespace
}  // namespace qrv::crtp

using namespace qrv;
using namespace qrv::crtp;

QRV_EXPORT int32_t QRV0CRTP(uint32_t function_be, const uint8_t* count_be, const uint8_t* buffer) {
  // The argument holds big-endian bytes in memory, so it is decoded through its address: 00 00 00
  // 04 is function 4.
  const uint32_t function = load_be32(&function_be);
  std::string zj = cfg::zjdir();
  if (zj.empty()) return kNoDaemon;
  cfg::CfgFile file;
  // A missing file and a file with a bad line both end here, before anything is sent.
  if (!cfg::read_config(cfg::global_config_path(zj), cfg::kGlobalTags, &file).ok()) return kNoDaemon;
  uint32_t key = 0;
  auto it = file.values.find("MSGQKEY");
  if (it != file.values.end()) key = static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
  char service[32];
  // Key 1234 gives "00001234.zjcd". A 32-bit key has at most 10 digits, so the name fits the
  // buffer.
  std::snprintf(service, sizeof service, "%08u.zjcd", key);

  char region[8];
  caller_region(region);
  std::vector<md::DaemonRequest> requests;
  switch (function) {
    case 0: {
      md::DaemonRequest r = blank_request(md::kReqRegionGlobal, region);
      with_argument(&r, buffer_text(buffer, md::kArgumentSize));
      requests.push_back(r);
      break;
    }
    case 1: {  // one task process fewer: one replacement
      md::DaemonRequest r = blank_request(md::kReqTask, region);
      // The region loses its padding here: "REG9    " gives the argument "-rREG9".
      with_argument(&r, "-r" + cfg::get_text(region, 8));
      requests.push_back(r);
      break;
    }
    case 2:
    case 3:
      // For these two functions the request code equals the function number.
      requests.push_back(blank_request(static_cast<uint16_t>(function), region));
      break;
    case 4: {
      uint32_t count = count_be == nullptr ? 1 : load_be32(count_be);
      md::DaemonRequest r = blank_request(md::kReqTask, region);
      with_argument(&r, buffer_text(buffer, md::kArgumentSize));
      // A null count means one request and at most 1000 are queued. A count of 0 queues none, and
      // the call returns kAccepted if the transport loads.
      for (uint32_t i = 0; i < count && i < 1000; ++i) requests.push_back(r);
      break;
    }
    case 5:
    case 6: {
      md::DaemonRequest r = blank_request(function == 5 ? md::kReqPrinter : md::kReqGateway, region);
      with_argument(&r, buffer_text(buffer, md::kArgumentSize));
      requests.push_back(r);
      break;
    }
    case 7:
    case 8:
    case 9: {
      md::DaemonRequest r = blank_request(md::kReqShutdown, region);
      // The option takes exactly four bytes, which is why the literals are padded with blanks.
      std::memcpy(r.at(md::kArgumentOffset), function == 7 ? "/N  " : function == 8 ? "/W  " : "/I  ", 4);
      r.set_data_length(md::kNoSignOnLength);
      if (function == 9) {
        // Only the immediate shutdown carries a sign-on field. Without a buffer it goes out as
        // zeros, and the data length grows to include it.
        std::memset(r.at(md::kSignOnOffset), 0, md::kSignOnSize);
        if (buffer != nullptr) std::memcpy(r.at(md::kSignOnOffset), buffer, md::kSignOnSize);
        r.set_data_length(md::kSignOnOffset + md::kSignOnSize - md::kHeaderSize);
      }
      requests.push_back(r);
      break;
    }
    case 11:
      requests.push_back(blank_request(md::kReqAck6, region));
      break;
    case 13:
      requests.push_back(blank_request(md::kReqMarkDown, region));
      break;
    default:
      return kBadFunction;
  }

  qkn::QknBlock block;
  std::memset(&block, 0, sizeof block);
  int32_t rc = -1;
  if (!call_by_name("QKNNAMP", &rc, &block).ok() || qkn::fold_result(rc) != 0 ||
      !qkn::has_signature(block))
    return kTransport;
  qkn::QknApi api = qkn::api_of(block);
  int32_t result = kAccepted;
  for (const md::DaemonRequest& r : requests) {
    int32_t one = Conversation(api).run(service, r);
    if (one == kNoDaemon || one == kTransport) return one;
    // With three requests and the second refused, the third is still sent and the result is
    // kRefused; a transport failure on the third would be returned instead.
    if (one != kAccepted) result = one;
  }
  return result;
}
