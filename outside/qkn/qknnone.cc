// QKNNETB and QKNIPX: the QKN protocol modules of transports this platform has not. They
// load and fill their block, so a gateway bound to them starts; opening a server or a
// connection then fails with a text saying so.
#include <string>

#include "outside/qkn/qkn_core.h"
#include "platform/common/export.h"

#ifndef QKN_TRANSPORT
#error QKN_TRANSPORT names the transport
#endif

namespace qrv::qkn {
namespace {

class Unavailable : public QknTransport {
 public:
  int32_t open_server(const std::string&, int*, std::string* text) override {
    *text = QKN_TRANSPORT " transport not available here";
    return kErrorText;
  }
  void close_server(const std::string&, int) override {}
  int32_t connect(const std::string&, const std::string&, int*, std::string* text) override {
    *text = QKN_TRANSPORT " transport not available here";
    return kErrorText;
  }
  int accept(int, int*) override { return EAGAIN; }
  int send(int, const void*, size_t) override { return EPIPE; }
  int receive(int, void*, size_t, size_t*, bool*) override { return EPIPE; }
  void close(int) override {}
};

}  // namespace
}  // namespace qrv::qkn

QRV_EXPORT int32_t QKN_ENTRY(qrv::qkn::QknBlock* block) {
  return qrv::qkn::fill_module_block<qrv::qkn::Unavailable>(block, QKN_TRANSPORT " (none)");
}
