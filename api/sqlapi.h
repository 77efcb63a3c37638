/* The database API module SQLAPI (sqlapi.so): the database a task process attaches, over
 * SQLite. The database attach (QRVOS2DM) starts and stops using it; the syncpoint ends its
 * units of work; an application program reaches the connection through SQLGDBH() and runs
 * its own statements with the SQLite C interface.
 *
 * A database is the SQLite file NAME.db in the region's data-file directory ZJRFDIR, opened
 * read-write and never created. NAME is 1 to 32 letters, digits or "_", a letter first.
 * One database per process. While it is in use a unit of work is always open: it ends only
 * at a syncpoint (statement code 21 commits, 28 rolls back, and the next one begins), and a
 * transaction-control statement of a program (BEGIN, COMMIT, ROLLBACK, END) is refused with
 * SQLAPI_REFUSED. A connection waits up to 10 seconds for another process's writes to end.
 *
 * SQLAPI is loaded with its symbols global, so an application module that declares
 * SQLGDBH finds it once the process has attached its database. */
#ifndef QRV_API_SQLAPI_H
#define QRV_API_SQLAPI_H

#include <stdint.h>

#include "api/vosk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SQLCODEs. */
#define SQLAPI_OK 0
#define SQLAPI_NO_DATABASE (-1)  /* no such database file (or no ZJRFDIR) */
#define SQLAPI_BAD_NAME (-2)     /* the name is not 1 to 32 letters, digits or "_" */
#define SQLAPI_OTHER_IN_USE (-3) /* this process uses another database */
#define SQLAPI_NONE_IN_USE (-4)  /* this process uses no database */
#define SQLAPI_BUSY (-5)         /* another process held the database past the wait */
#define SQLAPI_ENGINE (-6)       /* the engine failed (the message is in sqlerrmc) */
#define SQLAPI_REFUSED (-7)      /* a statement that would end the unit of work */

#define SQLAPI_COMMIT 21
#define SQLAPI_ROLLBACK 28
#define SQLAPI_NAME_MAX 32

/* The SQL communication area, 136 bytes. Binary fields big-endian. */
typedef struct sqlapi_sqlca {
  char sqlcaid[8];               /* +0x00 "SQLCA   " */
  unsigned char sqlcabc[4];      /* +0x08 136 */
  unsigned char sqlcode[4];      /* +0x0c the SQLCODE */
  unsigned char sqlerrml[2];     /* +0x10 length of sqlerrmc */
  char sqlerrmc[70];             /* +0x12 the engine's message when SQLCODE is -6 */
  char sqlerrp[8];               /* +0x58 "SQLITE  " */
  unsigned char sqlerrd[6][4];   /* +0x60 */
  char sqlwarn[11];              /* +0x78 */
  char sqlstate[5];              /* +0x83 */
} sqlapi_sqlca;
VOSK_STATIC_ASSERT(sizeof(sqlapi_sqlca) == 136, "SQLCA");
VOSK_STATIC_ASSERT(offsetof(sqlapi_sqlca, sqlcode) == 0x0c, "SQLCODE");

/* Whether the `length` characters at `name` may name a database: 1 to SQLAPI_NAME_MAX
 * letters, digits or "_", a letter first (so never a path). */
static inline int sqlapi_valid_name(const char *name, size_t length) {
  size_t i;
  if (length == 0 || length > SQLAPI_NAME_MAX) return 0;
  for (i = 0; i < length; ++i) {
    char c = name[i];
    int letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '_'))) return 0;
  }
  return 1;
}

static inline int32_t sqlapi_sqlcode(const sqlapi_sqlca *ca) {
  return (int32_t)vosk_be32(ca->sqlcode);
}

/* The entries. Each returns the SQLCODE it also stores in the SQLCA it has. */

/* Starts the database manager (nothing to start here): 0. */
int32_t SQLGSTAR(void);

/* Starts using database `name` (`name_length` characters; `reserved` and `area8` are not
 * used; `mode` is X'00' "S", shared). Opens it and begins a unit of work. Using the same
 * name again keeps the connection and its unit of work. */
int32_t SQLGSTRD(const void *reserved, uint32_t name_length, const unsigned char *mode,
                 sqlapi_sqlca *sqlca, unsigned char *area8, const char *name);

/* Stops using the database: its open unit of work is rolled back and the connection closed. */
int32_t SQLGSTPD(sqlapi_sqlca *sqlca);

/* The syncpoint's three calls. SQLGSTRT begins a call set: `sign_on` (40 bytes) is accepted
 * and not used (the engine has no users), `sqlca` receives the results of the set and
 * `runtime` (4 bytes) is the set's own area. SQLGCALL with code 21 commits, with 28 rolls
 * back (a failed commit rolls back), and a new unit of work begins; any other code gives
 * SQLAPI_ENGINE. SQLGSTOP ends the set. */
int32_t SQLGSTRT(const unsigned char *sign_on, unsigned char *runtime, sqlapi_sqlca *sqlca);
int32_t SQLGCALL(uint16_t code, uint16_t a, uint16_t b, uint16_t c, unsigned char *runtime);
int32_t SQLGSTOP(unsigned char *runtime);

/* The process's connection to the database in use (a sqlite3 *), null when none. */
void *SQLGDBH(void);

typedef int32_t (*sqlapi_start_fn)(const unsigned char *, unsigned char *, sqlapi_sqlca *);
typedef int32_t (*sqlapi_call_fn)(uint16_t, uint16_t, uint16_t, uint16_t, unsigned char *);
typedef int32_t (*sqlapi_stop_fn)(unsigned char *);
typedef int32_t (*sqlapi_use_fn)(const void *, uint32_t, const unsigned char *, sqlapi_sqlca *,
                                 unsigned char *, const char *);
typedef int32_t (*sqlapi_unuse_fn)(sqlapi_sqlca *);
typedef int32_t (*sqlapi_manager_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QRV_API_SQLAPI_H */
