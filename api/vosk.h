/* The VOSK application interface: the records an application program sees and the entry
 * code and command call every program uses.
 *
 * An application program is a shared object NAME.mod exporting NAME with the signature of
 * vosk_program_fn. It keeps one vosk_program (its control record, working storage and the
 * EIB it was given) in static storage, calls vosk_enter() before its first statement and
 * returns at once when that fails, and issues every command through vosk_issue().
 *
 * Binary fields of the EIB and of the control record's head are big-endian: read and write
 * them with the vosk_be* helpers. Pointers are native; null is 0. */
#ifndef QRV_API_VOSK_H
#define QRV_API_VOSK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#define VOSK_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define VOSK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* --- Big-endian and packed-decimal helpers ---------------------------------------------- */

static inline uint16_t vosk_be16(const unsigned char *p) {
  return (uint16_t)((p[0] << 8) | p[1]);
}
static inline uint32_t vosk_be32(const unsigned char *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void vosk_set_be16(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
static inline void vosk_set_be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

/* Packed decimal: `bytes` bytes, 2 * bytes - 1 digits and a sign nibble X'C' (X'D' negative
 * when read). Digits beyond the field are dropped from the left. */
static inline void vosk_set_packed(unsigned char *p, size_t bytes, uint32_t value) {
  size_t i;
  memset(p, 0, bytes);
  p[bytes - 1] = (unsigned char)(((value % 10) << 4) | 0x0C);
  value /= 10;
  for (i = bytes - 1; i-- > 0;) {
    p[i] = (unsigned char)(value % 10);
    value /= 10;
    p[i] |= (unsigned char)((value % 10) << 4);
    value /= 10;
  }
}
static inline int64_t vosk_packed(const unsigned char *p, size_t bytes) {
  int64_t v = 0;
  size_t i;
  for (i = 0; i < bytes; ++i) {
    v = v * 10 + (p[i] >> 4);
    if (i + 1 < bytes) v = v * 10 + (p[i] & 0x0F);
  }
  return (p[bytes - 1] & 0x0F) == 0x0D ? -v : v;
}

/* --- The EIB: 85 bytes, cleared at every task start ------------------------------------ */

typedef struct vosk_eib {
  unsigned char eibtime[4];      /*  0 time of task start, packed 0HHMMSS */
  unsigned char eibdate[4];      /*  4 date of task start, packed 0CYYDDD */
  char eibtrnid[4];              /*  8 transaction id */
  unsigned char eibtaskn[4];     /* 12 task number, 7 packed digits */
  char eibtrmid[4];              /* 16 terminal id (binary zeros: no terminal) */
  unsigned char reserved_20[2];  /* 20 */
  unsigned char eibcposn[2];     /* 22 cursor position */
  unsigned char eibcalen[2];     /* 24 communication-area length */
  unsigned char eibaid;          /* 26 attention identifier of the last input */
  unsigned char eibfn[2];        /* 27 EIBFN: group and function of the last command */
  unsigned char eibrcode[6];     /* 29 response code; byte 0 the condition's detail */
  char eibds[8];                 /* 35 data-set name of the last file command */
  char eibreqid[8];              /* 43 request id */
  char eibrsrce[8];              /* 51 resource name */
  unsigned char indicators[17];  /* 59 indicator bytes of the commands that define them */
  unsigned char eibresp[4];      /* 76 EIBRESP: condition number */
  unsigned char eibresp2[4];     /* 80 second response */
  unsigned char unused_84;       /* 84 */
} vosk_eib;

VOSK_STATIC_ASSERT(sizeof(vosk_eib) == 85, "EIB size");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibdate) == 4, "EIB date");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibtrnid) == 8, "EIB transaction id");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibtaskn) == 12, "EIB task number");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibtrmid) == 16, "EIB terminal id");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibcposn) == 22, "EIB cursor");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibcalen) == 24, "EIB communication-area length");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibaid) == 26, "EIB attention identifier");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibfn) == 27, "EIBFN");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibrcode) == 29, "EIB response code");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibds) == 35, "EIB data-set name");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibreqid) == 43, "EIB request id");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibrsrce) == 51, "EIB resource name");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibresp) == 76, "EIBRESP");
VOSK_STATIC_ASSERT(offsetof(vosk_eib, eibresp2) == 80, "EIB second response");

/* --- Argument zero and the argument list ------------------------------------------------ */

/* Argument zero: the function code (EIBFN) and option bytes 1 to 7. Option bytes 1 and 2
 * are the presence bits of arguments 1-8 and 9-16 (X'80' the first of each group). */
typedef struct vosk_arg0 {
  unsigned char fn[2];
  unsigned char opt[7];
} vosk_arg0;
VOSK_STATIC_ASSERT(sizeof(vosk_arg0) == 9, "argument zero");

#define VOSK_MAX_ARGS 16
/* The argument list: slot 0 addresses argument zero, slot n argument n. */
typedef void *vosk_arglist[VOSK_MAX_ARGS + 1];

/* --- Entry types ----------------------------------------------------------------------- */

typedef void (*vosk_proc)(void);                          /* a slot as stored */
typedef int32_t (*vosk_program_fn)(void *eib, void *commarea);
typedef int32_t (*vosk_return_fn)(void);                  /* KJXLINKX, KJXCALLX */
typedef int32_t (*vosk_command_fn)(void **args);          /* the command slots */

/* The ten application-callable slots, in the order of the control record. */
enum {
  VOSK_SLOT_LINKX = 0,   /* KJXLINKX: a linked program returned */
  VOSK_SLOT_CALLX = 1,   /* KJXCALLX: a called program returned */
  VOSK_SLOT_BSEAP = 2,   /* basic commands */
  VOSK_SLOT_BMSAP = 3,   /* BMS commands */
  VOSK_SLOT_TCPAP = 4,   /* terminal control */
  VOSK_SLOT_FCPAP = 5,   /* file control */
  VOSK_SLOT_ICPAP = 6,   /* interval control */
  VOSK_SLOT_KCPAP = 7,   /* program and task control */
  VOSK_SLOT_TSTDC = 8,   /* queues */
  VOSK_SLOT_SYSPG = 9,   /* system programming */
  VOSK_APP_SLOTS = 10
};

/* --- The program control record: 0x80 bytes, owned by the program ----------------------- */

/* Option bits (+0x03). */
#define VOSK_OPT_EBCDIC 0x80   /* the program works on EBCDIC character data */
#define VOSK_OPT_MODE2 0x01    /* second mode: pointers pass unchanged, no linkage area */

/* Action words (+0x0c): what the program does when a command or a program returns. */
#define VOSK_ACTION_CONTINUE 0
#define VOSK_ACTION_ABEND 1    /* return at once: the task abends or the level unwinds */
#define VOSK_ACTION_NEXT 2     /* run the program at +0x20, or return when there is none */
#define VOSK_FIRST_LABEL 3     /* handler labels are numbered from 3 */

typedef struct vosk_control {
  unsigned char head[3];              /* +0x00 copied to the vector at every start */
  unsigned char options;              /* +0x03 VOSK_OPT_* */
  unsigned char ws_length[4];         /* +0x04 working-storage length */
  unsigned char reserved_08[2];       /* +0x08 */
  unsigned char linkage_length[2];    /* +0x0a linkage-area length, 0 none */
  unsigned char action[2];            /* +0x0c action word */
  unsigned char commarea_length[2];   /* +0x0e length of the area this program received */
  void *received;                     /* +0x10 the area this program received */
  void *next_area;                    /* +0x18 area for the next program; the linkage area */
  vosk_proc next_entry;               /* +0x20 entry of the program to run next */
  vosk_proc slots[VOSK_APP_SLOTS];    /* +0x28 the application-callable slots */
  char blanks[8];                     /* +0x78 eight blanks */
} vosk_control;

VOSK_STATIC_ASSERT(sizeof(vosk_control) == 0x80, "control record size");
VOSK_STATIC_ASSERT(offsetof(vosk_control, options) == 0x03, "control options");
VOSK_STATIC_ASSERT(offsetof(vosk_control, ws_length) == 0x04, "control working storage");
VOSK_STATIC_ASSERT(offsetof(vosk_control, linkage_length) == 0x0a, "control linkage length");
VOSK_STATIC_ASSERT(offsetof(vosk_control, action) == 0x0c, "control action word");
VOSK_STATIC_ASSERT(offsetof(vosk_control, commarea_length) == 0x0e, "control area length");
VOSK_STATIC_ASSERT(offsetof(vosk_control, received) == 0x10, "control received area");
VOSK_STATIC_ASSERT(offsetof(vosk_control, next_area) == 0x18, "control next area");
VOSK_STATIC_ASSERT(offsetof(vosk_control, next_entry) == 0x20, "control next entry");
VOSK_STATIC_ASSERT(offsetof(vosk_control, slots) == 0x28, "control slots");
VOSK_STATIC_ASSERT(offsetof(vosk_control, blanks) == 0x78, "control blanks");

/* Everything a program keeps about itself, in static storage (a level keeps the addresses
 * of its control record and working storage after a return). `control` stays first. */
typedef struct vosk_program {
  vosk_control control;
  void *working_storage;
  vosk_eib *eib;
} vosk_program;

/* A static initialiser: VOSK_PROGRAM(ws, sizeof ws, options, linkage length). */
#define VOSK_BE16_INIT(n) {(unsigned char)((n) >> 8), (unsigned char)(n)}
#define VOSK_BE32_INIT(n)                                                          \
  {(unsigned char)((n) >> 24), (unsigned char)((n) >> 16), (unsigned char)((n) >> 8), \
   (unsigned char)(n)}
#define VOSK_PROGRAM(ws, ws_len, options, linkage_len)                                    \
  {{{0, 0, 0}, (unsigned char)(options), VOSK_BE32_INIT((uint32_t)(ws_len)), {0, 0},      \
    VOSK_BE16_INIT((uint16_t)(linkage_len)), {0, 0}, {0, 0}, 0, 0, 0, {0},                 \
    {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},                                            \
   (ws), 0}

/* --- Entries of the task processor (qrveuser, loaded before any program) ---------------- */

/* Program start: pushes the program's level. Not 0: the program must return at once. */
int32_t QRVEUSER(vosk_control *control, void *working_storage);
/* Stores the address of the exec entry vector into the pointer-sized field *out. */
int32_t KJQRV_GET_ADDRESS(void **out);

/* --- Entry of the BMS module (qrvebms, loaded before any program) ----------------------- */

/* The stored page a page-table entry of a SET message names (the 4-byte entry `id`) into
 * the pointer-sized field *out; null for anything that names no stored page. */
int32_t QRVKJSET(const void *id, void **out);

/* --- Entry code and command call -------------------------------------------------------- */

/* Answers of vosk_issue() besides a label number (3 and up). */
#define VOSK_CONTINUE 0   /* the command returned normally */
#define VOSK_RETURN 1     /* return from the program now */

/* The entry code: to be called before the program's first statement. Keeps the EIB, starts
 * the program's level and stores the area received and its length in the control record.
 * Not 0: the start failed and the program must return at once. */
static inline int vosk_enter(vosk_program *p, void *eib, void *commarea) {
  p->eib = (vosk_eib *)eib;
  if (QRVEUSER(&p->control, p->working_storage) != 0) return 1;
  p->control.received = commarea;
  memcpy(p->control.commarea_length, p->eib->eibcalen, 2);
  return 0;
}

/* After a command or a returned program: continue, return now, a label, or run the program
 * the record names next (as a call when `call` is set, else as a link) and test again. */
static inline int vosk_follow(vosk_program *p, int call) {
  for (;;) {
    unsigned action = vosk_be16(p->control.action);
    vosk_program_fn entry;
    if (action == VOSK_ACTION_CONTINUE) return VOSK_CONTINUE;
    if (action == VOSK_ACTION_ABEND) return VOSK_RETURN;
    if (action >= VOSK_FIRST_LABEL) return (int)action;
    if (p->control.next_entry == NULL) return VOSK_RETURN; /* the level is being unwound */
    entry = (vosk_program_fn)p->control.next_entry;
    p->control.next_entry = NULL;
    vosk_set_be16(p->control.action, VOSK_ACTION_CONTINUE);
    entry(p->eib, p->control.next_area);
    ((vosk_return_fn)p->control.slots[call ? VOSK_SLOT_CALLX : VOSK_SLOT_LINKX])();
    call = 0;
  }
}

/* Issues one command: slot `slot` (VOSK_SLOT_*) with argument zero `arg0` (its option bytes
 * 1 and 2 are set here from the arguments present) and list[1..16] the arguments, null for
 * an argument not given. Answers VOSK_CONTINUE, VOSK_RETURN or a label number. */
static inline int vosk_issue(vosk_program *p, int slot, vosk_arg0 *arg0, void **list) {
  int n;
  vosk_command_fn fn;
  /* A slot outside the ten, or one that no program start filled (the program start gives a
   * slot of a module that is not there an entry that abends "FUNC"): the command cannot be
   * issued and the program returns at once, as after an abend. */
  if (slot < 0 || slot >= VOSK_APP_SLOTS || p->control.slots[slot] == NULL) {
    vosk_set_be16(p->control.action, VOSK_ACTION_ABEND);
    return VOSK_RETURN;
  }
  fn = (vosk_command_fn)p->control.slots[slot];
  arg0->opt[0] = 0;
  arg0->opt[1] = 0;
  for (n = 1; n <= VOSK_MAX_ARGS; ++n) {
    if (list[n] != NULL) arg0->opt[(n - 1) / 8] |= (unsigned char)(0x80 >> ((n - 1) % 8));
  }
  list[0] = arg0;
  fn(list);
  return vosk_follow(p, arg0->fn[0] == 0x0E && arg0->fn[1] == 0xF2);
}

#ifdef __cplusplus
}
#endif

#endif /* QRV_API_VOSK_H */
