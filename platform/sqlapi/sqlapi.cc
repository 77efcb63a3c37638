// SQLAPI: the database API entries over the process's connection (connection.h). The
// database directory is ZJRFDIR, the region's data-file directory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/sqlapi.h"
#include "platform/common/export.h"
#include "platform/sqlapi/connection.h"

namespace qrv::sqlapi {
namespace {

// The SQLCA of the syncpoint's call set, from SQLGSTRT to SQLGSTOP.
sqlapi_sqlca* g_set_sqlca = nullptr;
// SQLGSTRT sets it, SQLGCALL overwrites it and SQLGSTOP hands it back, so a call set ends with the
// result of its last call.
int32_t g_set_code = SQLAPI_OK;

// A null `ca` is allowed: the code is then only returned. Otherwise the whole area is rebuilt, so
// nothing of an earlier answer stays in it.
int32_t answer(sqlapi_sqlca* ca, int32_t code, const std::string& message) {
  if (ca == nullptr) return code;
  std::memset(ca, 0, sizeof *ca);
  std::memcpy(ca->sqlcaid, "SQLCA   ", 8);
  vosk_set_be32(ca->sqlcabc, sizeof *ca);
  vosk_set_be32(ca->sqlcode, static_cast<uint32_t>(code));
  // Success carries no text. A message longer than the field is cut, a shorter one leaves blanks
  // behind it, and sqlerrml gives the bytes used.
  const std::size_t n = code == SQLAPI_OK ? 0 : std::min(message.size(), sizeof ca->sqlerrmc);
  std::memset(ca->sqlerrmc, ' ', sizeof ca->sqlerrmc);
  std::memcpy(ca->sqlerrmc, message.data(), n);
  vosk_set_be16(ca->sqlerrml, static_cast<uint16_t>(n));
  std::memcpy(ca->sqlerrp, "SQLITE  ", 8);
  std::memcpy(ca->sqlstate, code == SQLAPI_OK ? "00000" : "58004", 5);
  return code;
}

// Trailing slashes go but a lone one stays: "/data//" gives "/data", and "/" remains "/".
std::string database_directory() {
  const char* dir = std::getenv("ZJRFDIR");
  std::string d = dir != nullptr ? dir : "";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

}  // namespace
}  // namespace qrv::sqlapi

using namespace qrv::sqlapi;

QRV_EXPORT int32_t SQLGSTAR() { return SQLAPI_OK; }

QRV_EXPORT int32_t SQLGSTRD(const void*, uint32_t name_length, const unsigned char*,
                            sqlapi_sqlca* sqlca, unsigned char*, const char* name) {
  std::string message;
  if (name == nullptr || name_length > SQLAPI_NAME_MAX) {
    return answer(sqlca, SQLAPI_BAD_NAME, "bad database name");
  }
  // The name need not end in a NUL within name_length. A NUL inside that length is refused: length
  // 8 with a NUL at index 3 gives a text of size 3.
  const std::string text(name, strnlen(name, name_length));
  if (text.size() != name_length) return answer(sqlca, SQLAPI_BAD_NAME, "bad database name");
  const int32_t code = process_connection().use(database_directory(), text, &message);
  return answer(sqlca, code, message);
}

QRV_EXPORT int32_t SQLGSTPD(sqlapi_sqlca* sqlca) {
  const int32_t code = process_connection().unuse();
  return answer(sqlca, code, code == SQLAPI_OK ? "" : "no database in use");
}

QRV_EXPORT int32_t SQLGSTRT(const unsigned char*, unsigned char* runtime, sqlapi_sqlca* sqlca) {
  // Only the pointer is kept, so the caller's area must stay valid until SQLGSTOP: SQLGCALL has no
  // area parameter and answers into this one.
  g_set_sqlca = sqlca;
  if (runtime != nullptr) std::memcpy(runtime, "SQLR", 4);
  g_set_code = process_connection().handle() != nullptr ? SQLAPI_OK : SQLAPI_NONE_IN_USE;
  return answer(sqlca, g_set_code, g_set_code == SQLAPI_OK ? "" : "no database in use");
}

QRV_EXPORT int32_t SQLGCALL(uint16_t code, uint16_t, uint16_t, uint16_t, unsigned char*) {
  std::string message;
  int32_t result;
  if (code == SQLAPI_COMMIT || code == SQLAPI_ROLLBACK) {
    result = process_connection().end_unit(code == SQLAPI_COMMIT, &message);
  } else {
    result = SQLAPI_ENGINE;
    message = "statement code " + std::to_string(code) + " is not known";
  }
  g_set_code = result;
  return answer(g_set_sqlca, result, message);
}

QRV_EXPORT int32_t SQLGSTOP(unsigned char* runtime) {
  if (runtime != nullptr) std::memset(runtime, 0, 4);
  g_set_sqlca = nullptr;
  return g_set_code;
}

// The handle still belongs to the connection, which closes it in unuse(); callers must not close
// it.
QRV_EXPORT void* SQLGDBH() { return process_connection().handle(); }
