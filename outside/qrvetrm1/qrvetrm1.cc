// qrvetrm1: ends a task process's membership of its region: disconnects (KJ_GREQ request 2)
// and detaches. The command modules stay loaded: messages are sent after it.
#include <cstdio>

#include "global/records/anchor.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"

using namespace qrv;

QRV_EXPORT int32_t QRVETRM1(void* /*vector*/, GlobalRequestAnchor* anchor, GlobalRequestBlock* block,
                            void* /*terminal*/, void* /*eib*/) {
  int32_t result = 0;
  if (anchor->area == nullptr || anchor->kj_greq == nullptr) return 1;
  block->request = 2;
  block->subcode = 0;
  anchor->kj_greq(block);
  if (block->response != 0) {
    std::fprintf(stderr, "qrvetrm1: disconnect answered %u\n", block->response);
    result = 1;
  }
  int32_t rc = 0;
  LoadStatus st = call_by_name("QRVGREQT", &rc, anchor);
  if (!st.ok() || rc != 0) {
    std::fprintf(stderr, "qrvetrm1: detach failed: %d\n", st.ok() ? rc : static_cast<int>(st.code));
    result = 1;
  }
  return result;
}
