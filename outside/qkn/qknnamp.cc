// QKNNAMP: the QKN protocol module over named pipes. A server named N is the SOCK_SEQPACKET
// socket ZJDIR/run/N (the directory 0700, the socket 0600); only peers of this effective uid
// are served.
#include <cstdlib>
#include <string>

#include "outside/qkn/qkn_core.h"
#include "platform/common/export.h"
#include "platform/ipc/packet_sockets.h"

namespace qrv::qkn {
namespace {

// Serves the QKN transport calls by passing them to the shared ipc::default_packet_sockets().
// Opening, closing a server and connecting each derive the socket path afresh from
// installation_dir and the server name, so the class holds no state of its own. After that a
// connection is just its descriptor, which accept, send, receive and close hand straight on.
// QKNNAMP at the end puts this transport into the caller's block.
class NamedPipes : public QknTransport {
 public:
  int32_t open_server(const std::string& name, int* fd, std::string* text) override {
    std::string dir = installation_dir("/run", text);
    if (dir.empty()) return kErrorText;
    ipc::PacketSockets& s = ipc::default_packet_sockets();
    // The directory has to exist with its private mode before listen creates the socket file
    // inside it.
    if (s.make_private_dir(dir, text) != 0) return kErrorText;
    return s.listen(dir + "/" + name, fd, text) == 0 ? kOk : kErrorText;
  }
  // The socket is closed before its file is removed. If the directory cannot be determined, the
  // descriptor is still closed and only the file stays.
  void close_server(const std::string& name, int fd) override {
    std::string text;
    ipc::default_packet_sockets().close(fd);
    std::string dir = installation_dir("/run", &text);
    if (!dir.empty()) ipc::default_packet_sockets().remove(dir + "/" + name);
  }
  int32_t connect(const std::string& name, const std::string&, int* fd, std::string* text) override {
    std::string dir = installation_dir("/run", text);
    if (dir.empty()) return kErrorText;
    int rc = ipc::default_packet_sockets().connect(dir + "/" + name, fd, text);
    if (rc == 0) return kOk;
    // ENOENT means no socket file and ECONNREFUSED a file without a listener. Both count as an
    // absent server, so they give kLost instead of an error text.
    return rc == ENOENT || rc == ECONNREFUSED ? kLost : kErrorText;
  }
  int accept(int listen_fd, int* fd) override { return ipc::default_packet_sockets().accept(listen_fd, fd); }
  int send(int fd, const void* data, size_t length) override {
    return ipc::default_packet_sockets().send(fd, data, length);
  }
  int receive(int fd, void* buffer, size_t size, size_t* length, bool* longer) override {
    return ipc::default_packet_sockets().receive(fd, buffer, size, length, longer);
  }
  void close(int fd) override { ipc::default_packet_sockets().close(fd); }
};

}  // namespace
}  // namespace qrv::qkn

QRV_EXPORT int32_t QKNNAMP(qrv::qkn::QknBlock* block) {
  return qrv::qkn::fill_module_block<qrv::qkn::NamedPipes>(block, "NAMP SEQPACKET");
}
