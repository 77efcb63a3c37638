// The region-global process's part in resolving units of work in doubt: while any is in
// doubt, CVRS is started at region start and every kResolveSeconds; a unit unresolved for
// kInDoubtShowSeconds is shown on the console with CS3010 that often.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "global/records/schedule_request.h"
#include "global/schd/schedule.h"
#include "region/qrvgglbl/global_loop.h"

namespace qrv::gglbl {
namespace {

// The unit id as text: the system name, a dot, the number in hexadecimal.
std::string id_text(const rfh::InDoubtUnit& u) {
  std::string system(reinterpret_cast<const char*>(u.id), 8);
  while (!system.empty() && system.back() == ' ') system.pop_back();
  char number[17];
  for (int i = 0; i < 8; ++i) std::snprintf(number + 2 * i, 3, "%02X", u.id[8 + i]);
  return system + "." + number;
}

}  // namespace

void GlobalLoop::in_doubt_step() {
  if (!hooks_.in_doubt) return;
  const int64_t now = hooks_.wall_clock ? hooks_.wall_clock() : static_cast<int64_t>(std::time(nullptr));
  if (next_resolve_ != 0 && now < next_resolve_) return;
  next_resolve_ = now + kResolveSeconds;
  const std::vector<rfh::InDoubtUnit> units = hooks_.in_doubt();
  std::map<std::string, int64_t> still;
  for (const rfh::InDoubtUnit& u : units) {
    const std::string id = id_text(u);
    auto it = shown_.find(id);
    int64_t last = it == shown_.end() ? 0 : it->second;
    if (now - u.since >= kInDoubtShowSeconds && (last == 0 || now - last >= kInDoubtShowSeconds)) {
      std::string partner(u.partner, sizeof u.partner);
      while (!partner.empty() && partner.back() == ' ') partner.pop_back();
      if (hooks_.console) hooks_.console("CS", 3010, {id, partner});
      last = now;
    }
    still[id] = last;
  }
  shown_ = std::move(still);
  if (units.empty()) return;
  ScheduleRequest r{};
  std::memcpy(r.transaction, "CVRS", 4);
  r.kind = kScheduleStart;
  schedule_request(area_, &r);
}

}  // namespace qrv::gglbl
