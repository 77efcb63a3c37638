// QRVGREQT(anchor): unmaps what qrvgreqi mapped (anchor +0x18, +0x28 bytes) and clears
// anchor +0x18. An anchor that is not attached answers 0 and stays as it is.
#include <sys/mman.h>

#include "global/records/anchor.h"
#include "platform/common/export.h"

using namespace qrv;

QRV_EXPORT int32_t QRVGREQT(GlobalRequestAnchor* anchor) {
  if (anchor->area == nullptr) return 0;
  if (anchor->handle2 != 0) munmap(anchor->area, anchor->handle2);
  anchor->area = nullptr;
  return 0;
}
