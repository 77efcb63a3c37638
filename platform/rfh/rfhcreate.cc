// rfhcreate: creates an empty record file (see the usage text in create_args.h).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/rfh/create_args.h"
#include "platform/rfh/rfh.h"

// Exit code 8 means the arguments were refused and nothing was created, 12 that the creation
// itself failed, and 0 success or a plain request for the usage text.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qrv::rfh::CreateRequest req;
  if (!qrv::rfh::parse_create_args(args, &req)) {
    if (!req.why.empty()) {
      std::fprintf(stderr, "rfhcreate: %s\n", req.why.c_str());
    } else {
      std::fprintf(stderr, "ZJ command parameter error: %s\n", req.bad_word.c_str());
      std::fputs(qrv::rfh::kCreateUsage, stderr);
    }
    return 8;
  }
  if (req.usage) {
    std::fputs(qrv::rfh::kCreateUsage, stdout);
    return 0;
  }
  // The attribute record only points at the name, so req.name must stay unchanged until create
  // returns.
  req.attributes.name = req.name.c_str();
  req.attributes.name_length = req.name.size();
  if (qrv::rfh::create(&req.attributes) != 0) {
    std::fprintf(stderr, "rfhcreate: %s\n", req.attributes.message);
    return 12;
  }
  return 0;
}
