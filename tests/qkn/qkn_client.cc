// qkn_client: a client of the QKN gateway over any QKN protocol module, for tests.
//
//   qkn_client MODULE SERVER STEP...
//
// Each step is the hex of a message to send (its reply, when one comes within the wait, is
// printed as "< hex"), or "-" to print the next message that arrives. Exit 0 when every step
// went, 1 when a send or receive failed, 2 on a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "outside/qkn/qkn.h"
#include "platform/loader/loader.h"

using namespace qrv;

namespace {

bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void print(const uint8_t* m, uint32_t n) {
  std::printf("<");
  for (uint32_t i = 0; i < n; ++i) std::printf(" %02X", m[i]);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qkn_client MODULE SERVER STEP...\n");
    return 2;
  }
  std::vector<std::vector<uint8_t>> steps;
  for (int i = 3; i < argc; ++i) {
    std::vector<uint8_t> m;
    if (std::strcmp(argv[i], "-") != 0 && (!from_hex(argv[i], &m) || m.empty())) {
      std::fprintf(stderr, "qkn_client: bad step %s\n", argv[i]);
      return 2;
    }
    steps.push_back(m);
  }
  qkn::QknBlock block{};
  int32_t rc = 0;
  if (!call_by_name(argv[1], &rc, &block).ok() || !qkn::has_signature(block)) {
    std::fprintf(stderr, "qkn_client: module %s not usable\n", argv[1]);
    return 1;
  }
  qkn::QknApi api = qkn::api_of(block);
  uint32_t connection = 0;
  uint32_t token = 0;
  int32_t r = qkn::fold_result(api.connect(argv[2], "", &connection, &token, 0));
  if (r == 0 && token != 0) {
    while ((r = qkn::fold_result(api.test(token))) == qkn::kPending) api.wait(10);
  }
  if (r != 0) {
    std::fprintf(stderr, "qkn_client: connect to %s gave %d\n", argv[2], r);
    return 1;
  }
  std::vector<uint8_t> buffer(65536);
  for (const auto& m : steps) {
    if (!m.empty() && qkn::fold_result(api.send(connection, m.data(), static_cast<uint32_t>(m.size()), nullptr, 0)) != 0) {
      std::fprintf(stderr, "qkn_client: send failed\n");
      return 1;
    }
    uint32_t length = 0;
    if (qkn::fold_result(api.receive(connection, buffer.data(), static_cast<uint32_t>(buffer.size()), &length,
                                     nullptr, 0)) != 0) {
      std::fprintf(stderr, "qkn_client: receive failed\n");
      return 1;
    }
    print(buffer.data(), length);
  }
  api.drop(connection);
  return 0;
}
