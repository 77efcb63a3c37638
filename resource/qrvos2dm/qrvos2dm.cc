// QRVOS2DM: the database attach of a task process (global/calls/database_request.h).
#include <cstring>
#include <string>

#include "api/sqlapi.h"
#include "global/calls/database_request.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"
#include "task/records/exec_vector.h"

namespace qrv {
namespace {

// The result of the previous call, answered for an unknown function.
int32_t g_last = 0;

int32_t store(DatabaseRequest* r, int32_t result) {
  std::memcpy(r->result, &result, 4);
  g_last = result;
  return result;
}

// SQLAPI loaded (this module's reference stays for the life of the process) and its entries
// in the vector's slots, in the order the lookups are made: 0, or the loader's status.
uint32_t fill_slots(ExecVector* v) {
  std::string path;
  LoadStatus st = loader().load("SQLAPI", &path);
  if (!st.ok()) return st.code;
  struct Entry {
    const char* name;
    Slot slot;
  };
  static constexpr Entry kEntries[] = {
      {"SQLGCALL", Slot::Sqlgcall}, {"SQLGSTOP", Slot::Sqlgstop}, {"SQLGSTRT", Slot::Sqlgstrt},
      {"SQLGSTAR", Slot::Sqlgstar}, {"SQLGSTRD", Slot::Sqlgstrd}, {"SQLGSTPD", Slot::Sqlgstpd},
  };
  for (const Entry& e : kEntries) {
    void* address = nullptr;
    st = loader().resolve_in(path, e.name, &address);
    if (!st.ok()) return st.code;
    v->slots[static_cast<int>(e.slot)] = reinterpret_cast<vosk_proc>(address);
  }
  return 0;
}

int32_t start_using(DatabaseRequest* r, ExecVector* v) {
  if (uint32_t status = fill_slots(v); status != 0) return store(r, static_cast<int32_t>(status));
  char name[sizeof r->name + 1];
  std::size_t n = 0;
  while (n < sizeof r->name && r->name[n] != ' ') ++n;
  std::memcpy(name, r->name, n);
  name[n] = '\0';
  // A NUL inside the field shortens the name the engine sees: it is refused there as bad.
  reinterpret_cast<sqlapi_manager_fn>(v->slots[static_cast<int>(Slot::Sqlgstar)])();
  const uint32_t zero = 0;
  const unsigned char mode[2] = {0x00, 'S'};
  unsigned char field8[8] = {};
  sqlapi_sqlca ca{};
  reinterpret_cast<sqlapi_use_fn>(v->slots[static_cast<int>(Slot::Sqlgstrd)])(
      &zero, static_cast<uint32_t>(n), mode, &ca, field8, name);
  return store(r, sqlapi_sqlcode(&ca));
}

int32_t stop_using(DatabaseRequest* r, ExecVector* v) {
  auto stop = reinterpret_cast<sqlapi_unuse_fn>(v->slots[static_cast<int>(Slot::Sqlgstpd)]);
  // Never started in this process: nothing to call.
  if (stop == nullptr) return store(r, SQLAPI_NONE_IN_USE);
  sqlapi_sqlca ca{};
  stop(&ca);
  return store(r, sqlapi_sqlcode(&ca));
}

}  // namespace
}  // namespace qrv

QRV_EXPORT int32_t QRVOS2DM(qrv::DatabaseRequest* request, qrv::ExecVector* vector) {
  using namespace qrv;
  if (request == nullptr || vector == nullptr) return g_last;
  switch (request->function) {
    case kDatabaseStart:
      return start_using(request, vector);
    case kDatabaseStop:
      return stop_using(request, vector);
    default:
      return g_last;
  }
}
