/* Command builders of the VOSK interface: one call per command, building argument zero and
 * the argument list and issuing the command through vosk_issue(). Each answers as
 * vosk_issue() does: VOSK_CONTINUE, VOSK_RETURN (return from the program now) or a label.
 * The outcome is in the EIB (EIBRESP, second response, response code).
 *
 * Optional arguments are given as null pointers when absent. Lengths are encoded as the
 * command takes them: a halfword (2 bytes big-endian) unless `fullword` is set. Pointer
 * fields (a pointer to set, a field for an address) are native pointers. */
#ifndef QRV_API_VOSK_COMMANDS_H
#define QRV_API_VOSK_COMMANDS_H

#include "api/vosk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Issues `fn` through `slot` with option bytes 3 to 7 and list[1..16]. */
static inline int vosk_command(vosk_program *p, int slot, uint16_t fn, unsigned char o3,
                               unsigned char o4, unsigned char o5, unsigned char o6,
                               unsigned char o7, void **list) {
  vosk_arg0 a0;
  memset(&a0, 0, sizeof a0);
  vosk_set_be16(a0.fn, fn);
  a0.opt[2] = o3;
  a0.opt[3] = o4;
  a0.opt[4] = o5;
  a0.opt[5] = o6;
  a0.opt[6] = o7;
  return vosk_issue(p, slot, &a0, list);
}

#define VOSK_LIST(name) \
  vosk_arglist name;    \
  memset(name, 0, sizeof name)

/* A length field: 4 bytes when `fullword`, else the low 16 bits in 2 bytes. */
static inline void *vosk_length_field(unsigned char *buf, uint32_t length, int fullword) {
  if (fullword) vosk_set_be32(buf, length);
  else vosk_set_be16(buf, (uint16_t)length);
  return buf;
}

/* --- Addressability, handlers, abend ------------------------------------------------------ */

/* ADDRESS: each non-null field receives the address of the area (null when there is none). */
static inline int vosk_address(vosk_program *p, void **cwa, void **tua, void **twa,
                               void **eib, void **commarea) {
  VOSK_LIST(l);
  l[1] = cwa, l[2] = tua, l[3] = twa, l[4] = eib, l[5] = commarea;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0202, 0, 0, 0, 0, 0, l);
}

/* A registration list entry: number and value (6 bytes each); end the list with
 * vosk_list_end(). */
typedef struct vosk_reg_entry {
  unsigned char number[2];
  unsigned char unused[2];
  unsigned char value[2];
} vosk_reg_entry;
static inline void vosk_reg(vosk_reg_entry *e, uint16_t number, uint16_t value) {
  vosk_set_be16(e->number, number);
  e->unused[0] = e->unused[1] = 0;
  vosk_set_be16(e->value, value);
}
static inline void vosk_list_end(vosk_reg_entry *e) { vosk_reg(e, 0xFFFF, 0); }

static inline int vosk_handle_condition(vosk_program *p, const vosk_reg_entry *list) {
  VOSK_LIST(l);
  l[1] = (void *)list;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0204, 0, 0, 0, 0, 0, l);
}
/* IGNORE CONDITION: the list's values are 0. */
static inline int vosk_ignore_condition(vosk_program *p, const vosk_reg_entry *list) {
  VOSK_LIST(l);
  l[1] = (void *)list;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x020A, 0, 0, 0, 0, 0, l);
}
static inline int vosk_handle_aid(vosk_program *p, const vosk_reg_entry *list) {
  VOSK_LIST(l);
  l[1] = (void *)list;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0206, 0, 0, 0, 0, 0, l);
}
static inline int vosk_push_handle(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x020C, 0, 0, 0, 0, 0, l);
}
static inline int vosk_pop_handle(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x020E, 0, 0, 0, 0, 0, l);
}

/* HANDLE ABEND LABEL(n), PROGRAM(name8), CANCEL, RESET. */
static inline int vosk_handle_abend_label(vosk_program *p, uint16_t label) {
  unsigned char f[4];
  VOSK_LIST(l);
  vosk_set_be32(f, label);
  l[2] = f;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0E0E, 0, 0, 0, 0, 0, l);
}
static inline int vosk_handle_abend_program(vosk_program *p, const char *name8) {
  VOSK_LIST(l);
  l[1] = (void *)name8;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0E0E, 0, 0, 0, 0, 0, l);
}
static inline int vosk_handle_abend_cancel(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0E0E, 0, 0, 1, 0, 0, l);
}
static inline int vosk_handle_abend_reset(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0E0E, 0, 0, 2, 0, 0, l);
}

/* ABEND [ABCODE(code4)] [NODUMP] [CANCEL]. */
static inline int vosk_abend(vosk_program *p, const char *code4, int nodump, int cancel) {
  VOSK_LIST(l);
  l[1] = (void *)code4;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0E0C, 0, nodump ? 1 : 0, cancel ? 1 : 0, 0, 0, l);
}

/* --- Storage ---------------------------------------------------------------------------- */

/* GETMAIN SET(*set) LENGTH(length) [INITIMG(*initial)] [SHARED]. */
static inline int vosk_getmain(vosk_program *p, void **set, uint32_t length, int fullword,
                               const unsigned char *initial, int shared) {
  unsigned char len[4];
  VOSK_LIST(l);
  l[1] = set;
  l[2] = vosk_length_field(len, length, fullword);
  l[3] = (void *)initial;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0C02, 0, fullword ? 0x01 : 0, 0,
                      shared ? 0x80 : 0, 0, l);
}
/* FREEMAIN DATA(area) / DATAPOINTER(*pointer). */
static inline int vosk_freemain(vosk_program *p, void *data) {
  VOSK_LIST(l);
  l[1] = data;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0C04, 0, 0, 0, 0, 0, l);
}
static inline int vosk_freemain_pointer(vosk_program *p, void **pointer) {
  VOSK_LIST(l);
  l[1] = pointer;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0C04, 0, 0, 0, 0x01, 0, l);
}

/* --- Syncpoint -------------------------------------------------------------------------- */

static inline int vosk_syncpoint(vosk_program *p, int rollback) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x1602, 0, 0, 0, rollback ? 0x80 : 0, 0, l);
}

/* --- Dump, trace, de-edit, operator message ---------------------------------------------- */

/* DUMP TRANSACTION: code (4); area and its length (null area: none); segments: count, the
 * list of addresses and the list of 4-byte big-endian lengths (null count: none); number:
 * a 9-character field for the dump number or null; o5 and o6 the option bits. */
static inline int vosk_dump_transaction(vosk_program *p, const char *code4, void *area,
                                        uint32_t length, int fullword, const int32_t *count,
                                        void *const *addresses, const unsigned char *lengths,
                                        char *number9, unsigned char o5, unsigned char o6) {
  unsigned char len[4], cnt[4];
  VOSK_LIST(l);
  l[1] = (void *)code4;
  if (area != NULL) {
    l[2] = area;
    l[3] = vosk_length_field(len, length, fullword);
  }
  if (count != NULL) {
    vosk_set_be32(cnt, (uint32_t)*count);
    l[4] = cnt;
    l[5] = (void *)addresses;
    l[6] = (void *)lengths;
  }
  l[7] = number9;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x1C02, 0, fullword ? 1 : 0, o5, o6, 0, l);
}
/* DUMP SYSTEM: code (4), caller text and its length (null text: none), number field. */
static inline int vosk_dump_system(vosk_program *p, const char *code4, const char *text,
                                   int32_t text_length, char *number9) {
  unsigned char len[4];
  VOSK_LIST(l);
  l[1] = (void *)code4;
  if (text != NULL) {
    l[4] = (void *)text;
    vosk_set_be32(len, (uint32_t)text_length);
    l[5] = len;
  }
  l[6] = number9;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x7E04, 0, 0, 0, 0, 0, l);
}
/* ENTER TRACE: number, data and its length (null data: none; a negative length: data
 * without a length, 8 bytes); `always`: write also when tracing is off. */
static inline int vosk_enter_trace(vosk_program *p, uint16_t number, const void *data,
                                   int32_t length, int always) {
  unsigned char num[2], len[2];
  VOSK_LIST(l);
  vosk_set_be16(num, number);
  l[1] = num;
  l[2] = (void *)data;
  if (data != NULL && length >= 0) {
    vosk_set_be16(len, (uint16_t)length);
    l[3] = len;
  }
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x1A04, 0, always ? 1 : 0, 0, 0, 0, l);
}
/* DEEDIT FIELD(field) LENGTH(length). */
static inline int vosk_deedit(vosk_program *p, char *field, uint16_t length) {
  unsigned char len[2];
  VOSK_LIST(l);
  l[1] = field;
  vosk_set_be16(len, length);
  l[2] = len;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x2002, 0, 0, 0, 0, 0, l);
}
/* WRITE OPERATOR TEXT(text) TEXTLENGTH(length) [ACTION(*action)]. */
static inline int vosk_write_operator(vosk_program *p, const char *text, int32_t length,
                                      const int32_t *action) {
  unsigned char len[4], act[4];
  VOSK_LIST(l);
  l[1] = (void *)text;
  vosk_set_be32(len, (uint32_t)length);
  l[2] = len;
  if (action != NULL) {
    vosk_set_be32(act, (uint32_t)*action);
    l[3] = act;
  }
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x6C02, 0, 0, 0, 0, 0, l);
}

/* --- Program control -------------------------------------------------------------------- */

/* A communication area and its halfword length into slots 2 and 3 (null area: none). */
static inline void vosk_area_args(void **l, unsigned char *len, void *area, int32_t length) {
  if (area == NULL) return;
  vosk_set_be16(len, (uint16_t)length);
  l[2] = len;
  l[3] = area;
}

/* RETURN [TRANSID(tran4)] [COMMAREA(area) LENGTH(length)]. */
static inline int vosk_return(vosk_program *p, const char *tran4, void *area, int32_t length) {
  unsigned char len[2];
  VOSK_LIST(l);
  l[1] = (void *)tran4;
  vosk_area_args(l, len, area, length);
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x0E08, 0, 0, 0, 0, 0, l);
}
/* XCTL PROGRAM(name8) [COMMAREA(area) LENGTH(length)]. */
static inline int vosk_xctl(vosk_program *p, const char *name8, void *area, int32_t length) {
  unsigned char len[2];
  VOSK_LIST(l);
  l[1] = (void *)name8;
  vosk_area_args(l, len, area, length);
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x0E04, 0, 0, 0, 0, 0, l);
}
/* LINK PROGRAM(name8) [COMMAREA(area) LENGTH(length)] [SYSID(sysid4)]. */
static inline int vosk_link(vosk_program *p, const char *name8, void *area, int32_t length,
                            const char *sysid4) {
  unsigned char len[2];
  VOSK_LIST(l);
  l[1] = (void *)name8;
  vosk_area_args(l, len, area, length);
  l[7] = (void *)sysid4;
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x0E02, 0, 0, 0, 0, 0, l);
}
/* The internal program call: name, area and length all required. */
static inline int vosk_call(vosk_program *p, const char *name8, void *area, int32_t length) {
  unsigned char len[2];
  VOSK_LIST(l);
  l[1] = (void *)name8;
  vosk_area_args(l, len, area, length);
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x0EF2, 0, 0, 0, 0, 0, l);
}
static inline int vosk_internal_return(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x0EF8, 0, 0, 0, 0, 0, l);
}
/* The hand-off of a finished page message to the page program. */
static inline int vosk_page_handoff(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x1808, 0, 0, 0, 0, 0, l);
}

/* LOAD PROGRAM(name8) [SET(*set)] [ADDRESS field (*held)] [LENGTH field] [HOLD]: `length`
 * is a halfword field, or with `fullword` a fullword one. */
static inline int vosk_load(vosk_program *p, const char *name8, void **set, void **held,
                            unsigned char *length, int fullword, int hold) {
  VOSK_LIST(l);
  l[1] = (void *)name8;
  l[2] = set;
  l[3] = held;
  l[4] = length;
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x0E06, 0,
                      (unsigned char)((fullword ? 0x01 : 0) | (hold ? 0x80 : 0)), 0, 0, 0, l);
}
static inline int vosk_release(vosk_program *p, const char *name8) {
  VOSK_LIST(l);
  l[1] = (void *)name8;
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x0E0A, 0, 0, 0, 0, 0, l);
}

/* ENQ / DEQ RESOURCE(resource) [LENGTH(*length)] [LIFETIME(*lifetime): 232 unit of work,
 * 233 task] [NOSUSPEND]. Without a length the resource's address is the key. */
static inline int vosk_enq_deq(vosk_program *p, uint16_t fn, void *resource,
                               const int16_t *length, const int32_t *lifetime, int nowait) {
  unsigned char len[2], life[4];
  VOSK_LIST(l);
  l[1] = resource;
  if (length != NULL) {
    vosk_set_be16(len, (uint16_t)*length);
    l[2] = len;
  }
  if (lifetime != NULL) {
    vosk_set_be32(life, (uint32_t)*lifetime);
    l[3] = life;
  }
  return vosk_command(p, VOSK_SLOT_KCPAP, fn, 0, 0, 0, nowait ? 0x10 : 0, 0, l);
}
static inline int vosk_enqueue(vosk_program *p, void *resource, const int16_t *length,
                               const int32_t *lifetime, int nowait) {
  return vosk_enq_deq(p, 0x1204, resource, length, lifetime, nowait);
}
static inline int vosk_dequeue(vosk_program *p, void *resource, const int16_t *length,
                               const int32_t *lifetime) {
  return vosk_enq_deq(p, 0x1206, resource, length, lifetime, 0);
}
static inline int vosk_suspend(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x1208, 0, 0, 0, 0, 0, l);
}
static inline int vosk_noop(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_KCPAP, 0x5E06, 0, 0, 0, 0, 0, l);
}

/* --- Temporary storage and transient data ------------------------------------------------- */

/* WRITEQ TS QUEUE(name8) FROM(data) LENGTH(length) [ITEM(*item)] [REWRITE] [MAIN|first
 * class: `first_class`] [SYSID(sysid4)]. Append: *item receives the new item's number (item
 * may be null). Rewrite: *item names the item rewritten. */
static inline int vosk_ts_write(vosk_program *p, const char *name8, const void *data,
                                uint16_t length, uint16_t *item, int rewrite, int first_class,
                                const char *sysid4) {
  unsigned char len[2], it[2];
  int rc;
  VOSK_LIST(l);
  l[1] = (void *)name8;
  l[2] = (void *)data;
  vosk_set_be16(len, length);
  l[3] = len;
  if (item != NULL) {
    vosk_set_be16(it, *item);
    l[5] = it;
  }
  l[7] = (void *)sysid4;
  rc = vosk_command(p, VOSK_SLOT_TSTDC, 0x0A02, 0, 0, 0,
                    (unsigned char)((first_class ? 0x08 : 0) | (rewrite ? 0x04 : 0)), 0, l);
  if (item != NULL && !rewrite) *item = vosk_be16(it);
  return rc;
}
/* READQ TS QUEUE(name8) INTO(area)|SET(*set) LENGTH(*length) [ITEM(item) | NEXT]
 * [NUMITEMS(*count)] [SYSID(sysid4)]: with `set` non-null the item is given in task storage
 * (locate mode) and `area` is ignored; item 0 reads the next item. *length is the area's
 * length on input (0: the whole item), the item's length on output; length may be null. */
static inline int vosk_ts_read(vosk_program *p, const char *name8, void *area, void **set,
                               uint16_t *length, uint16_t item, uint16_t *count,
                               const char *sysid4) {
  unsigned char len[2], it[2], cnt[2];
  int rc;
  VOSK_LIST(l);
  l[1] = (void *)name8;
  l[2] = set != NULL ? (void *)set : area;
  if (length != NULL) {
    vosk_set_be16(len, *length);
    l[3] = len;
  }
  if (count != NULL) {
    vosk_set_be16(cnt, 0);
    l[4] = cnt;
  }
  if (item != 0) {
    vosk_set_be16(it, item);
    l[5] = it;
  }
  l[7] = (void *)sysid4;
  rc = vosk_command(p, VOSK_SLOT_TSTDC, 0x0A04, 0, set != NULL ? 0x01 : 0, 0,
                    item != 0 ? 0x08 : 0, 0, l);
  if (length != NULL) *length = vosk_be16(len);
  if (count != NULL) *count = vosk_be16(cnt);
  return rc;
}
/* DELETEQ TS QUEUE(name8) [SYSID(sysid4)]. */
static inline int vosk_ts_delete(vosk_program *p, const char *name8, const char *sysid4) {
  VOSK_LIST(l);
  l[1] = (void *)name8;
  l[7] = (void *)sysid4;
  return vosk_command(p, VOSK_SLOT_TSTDC, 0x0A06, 0, 0, 0, 0, 0, l);
}
/* WRITEQ TD QUEUE(name4) FROM(data) LENGTH(length) [SYSID(sysid4)]. */
static inline int vosk_td_write(vosk_program *p, const char *name4, const void *data,
                                uint16_t length, const char *sysid4) {
  unsigned char len[2];
  VOSK_LIST(l);
  l[1] = (void *)name4;
  l[2] = (void *)data;
  vosk_set_be16(len, length);
  l[3] = len;
  l[7] = (void *)sysid4;
  return vosk_command(p, VOSK_SLOT_TSTDC, 0x0802, 0, 0, 0, 0, 0, l);
}
/* READQ TD QUEUE(name4) INTO(area)|SET(*set) LENGTH(*length) [SYSID(sysid4)], as
 * vosk_ts_read. */
static inline int vosk_td_read(vosk_program *p, const char *name4, void *area, void **set,
                               uint16_t *length, const char *sysid4) {
  unsigned char len[2];
  int rc;
  VOSK_LIST(l);
  l[1] = (void *)name4;
  l[2] = set != NULL ? (void *)set : area;
  if (length != NULL) {
    vosk_set_be16(len, *length);
    l[3] = len;
  }
  l[7] = (void *)sysid4;
  rc = vosk_command(p, VOSK_SLOT_TSTDC, 0x0804, 0, set != NULL ? 0x01 : 0, 0, 0, 0, l);
  if (length != NULL) *length = vosk_be16(len);
  return rc;
}
/* DELETEQ TD QUEUE(name4) [SYSID(sysid4)]. */
static inline int vosk_td_delete(vosk_program *p, const char *name4, const char *sysid4) {
  VOSK_LIST(l);
  l[1] = (void *)name4;
  l[7] = (void *)sysid4;
  return vosk_command(p, VOSK_SLOT_TSTDC, 0x0806, 0, 0, 0, 0, 0, l);
}

/* --- System programming, sign-on and assign ------------------------------------------------ */

/* An option-list entry (16 bytes): a big-endian code, 6 unused bytes, then the receiver's or
 * value's native pointer. In the inline form (code X'8001' or more) the 8 bytes at +8 are the
 * receiver or value themselves, numbers big-endian at their start. The list ends with code
 * X'FFFF'. */
typedef struct vosk_option {
  unsigned char code[2];
  unsigned char unused[6];
  unsigned char target[8];
} vosk_option;
VOSK_STATIC_ASSERT(sizeof(vosk_option) == 16, "option-list entry");

static inline void vosk_option_at(vosk_option *o, uint16_t code, void *target) {
  memset(o, 0, sizeof *o);
  vosk_set_be16(o->code, code);
  memcpy(o->target, &target, sizeof target);
}
/* The inline form: the code less X'8000' is the option; `value` is stored big-endian. */
static inline void vosk_option_inline(vosk_option *o, uint16_t code, uint32_t value) {
  memset(o, 0, sizeof *o);
  vosk_set_be16(o->code, (uint16_t)(code | 0x8000));
  vosk_set_be32(o->target, value);
}
static inline void vosk_option_end(vosk_option *o) {
  memset(o, 0, sizeof *o);
  vosk_set_be16(o->code, 0xFFFF);
}

/* Browse forms of the inquiry commands (option byte 6). */
#define VOSK_BROWSE_NONE 0x00
#define VOSK_BROWSE_START 0x81
#define VOSK_BROWSE_START_AT 0x85   /* start at the name of argument 1 */
#define VOSK_BROWSE_NEXT 0x82
#define VOSK_BROWSE_END 0x88

/* INQUIRE or SET of family `fn` (X'4C02' file inquiry, X'4C04' file change, ...): the name
 * (argument 1, 4 or 8 characters; with a browse next it receives the name found), the option
 * list and a second name (argument 3: the network name of a terminal), each null when not
 * given; `browse` one of VOSK_BROWSE_*. */
static inline int vosk_system(vosk_program *p, uint16_t fn, void *name, vosk_option *options,
                              void *name2, unsigned char browse) {
  VOSK_LIST(l);
  l[1] = name;
  l[2] = options;
  l[3] = name2;
  return vosk_command(p, VOSK_SLOT_SYSPG, fn, 0, 0, 0, browse, 0, l);
}
/* The network-name change: the name and the value (a fullword). */
static inline int vosk_set_netname(vosk_program *p, const char *netname8, int32_t value) {
  unsigned char v[4];
  VOSK_LIST(l);
  vosk_set_be32(v, (uint32_t)value);
  l[1] = (void *)netname8;
  l[2] = v;
  return vosk_command(p, VOSK_SLOT_SYSPG, 0x5208, 0, 0, 0, 0, 0, l);
}

/* SHUTDOWN [PLT(suffix2)] [IMMEDIATE] [DUMP]. */
static inline int vosk_shutdown(vosk_program *p, const char *suffix2, int immediate, int dump) {
  VOSK_LIST(l);
  l[1] = (void *)suffix2;
  return vosk_command(p, VOSK_SLOT_SYSPG, 0x7602, 0, dump ? 0x80 : 0, 0, immediate ? 0x01 : 0,
                      0, l);
}

/* SIGNON USERID(user8) [PASSWORD(password8)] [NEWPASSWORD(new8)]; SIGNOFF. */
static inline int vosk_sign_on(vosk_program *p, const char *user8, const char *password8,
                               const char *new_password8) {
  VOSK_LIST(l);
  l[1] = (void *)user8;
  l[2] = (void *)password8;
  l[3] = (void *)new_password8;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x7402, 0, 0, 0, 0, 0, l);
}
static inline int vosk_sign_off(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x7404, 0, 0, 0, 0, 0, l);
}

/* ASSIGN: the option list names the values wanted (codes 1 to 83). */
static inline int vosk_assign(vosk_program *p, vosk_option *options) {
  VOSK_LIST(l);
  l[1] = options;
  return vosk_command(p, VOSK_SLOT_BSEAP, 0x0208, 0, 0, 0, 0, 0, l);
}

/* --- BMS -------------------------------------------------------------------------------- */

/* Option byte 5 (o5) of the output commands. */
#define VOSK_BMS_CURSOR 0x80    /* cursor: the value given, else the map's or a field's */
#define VOSK_BMS_FREEKB 0x40
#define VOSK_BMS_ALARM 0x08
#define VOSK_BMS_ERASE 0x04
#define VOSK_BMS_ERASEAUP 0x02
#define VOSK_BMS_FRSET 0x01
/* Option byte 6 (o6). */
#define VOSK_BMS_ACCUM 0x80
#define VOSK_BMS_PAGING 0x40
#define VOSK_BMS_SET 0x20
#define VOSK_BMS_DATAONLY 0x02  /* send map; send text: the unedited form */
#define VOSK_BMS_MAPONLY 0x01   /* send map; send text: the mapped form */
#define VOSK_BMS_NOTRANSLATE 0x02 /* receive map: no input translation */
/* Option byte 7 (o7). */
#define VOSK_BMS_PROTECTED 0x80 /* send text: each line a protected field */
#define VOSK_BMS_PRINT 0x08
#define VOSK_BMS_L64 0x02
#define VOSK_BMS_L40 0x01
/* Option byte 4 (o4) of send page. */
#define VOSK_PAGE_RETAIN 0x80   /* hand the message to the page program */
/* Send text JUSTIFY values. */
#define VOSK_JUSTIFY_FIRST 0xFFFF
#define VOSK_JUSTIFY_LAST 0xFFFE

/* A cursor value and a request id into arguments 6 and 7 (null: none). */
static inline void vosk_bms_common(void **l, unsigned char *cur, const uint16_t *cursor,
                                   const char *reqid2) {
  if (cursor != NULL) {
    vosk_set_be16(cur, *cursor);
    l[6] = cur;
  }
  l[7] = (void *)reqid2;
}

/* SEND MAP(map7) MAPSET(set7) [FROM(symbolic)] [SET(*set)] [CURSOR(*cursor)] [REQID]. */
static inline int vosk_send_map(vosk_program *p, const char *map7, const char *set7,
                                const void *from, void **set, const uint16_t *cursor,
                                const char *reqid2, unsigned char o5, unsigned char o6,
                                unsigned char o7) {
  unsigned char cur[2];
  VOSK_LIST(l);
  l[1] = (void *)map7;
  l[2] = (void *)set7;
  l[3] = set;
  l[4] = (void *)from;
  vosk_bms_common(l, cur, cursor, reqid2);
  if (set != NULL) o6 |= VOSK_BMS_SET;
  return vosk_command(p, VOSK_SLOT_BMSAP, 0x1804, 0, 0, o5, o6, o7, l);
}

/* RECEIVE MAP(map7) MAPSET(set7) INTO(area) | SET(*pointer) [FROM(stream) LENGTH(*len)]:
 * `into` is the area, or with `set` the pointer field; `length` a halfword field (the
 * length of `from`, or the limit of the data moved on MAPFAIL; it receives that length). */
static inline int vosk_receive_map(vosk_program *p, const char *map7, const char *set7,
                                   void *into, int set, const void *from,
                                   unsigned char *length, unsigned char o6) {
  VOSK_LIST(l);
  l[1] = (void *)map7;
  l[2] = (void *)set7;
  l[3] = into;
  l[4] = (void *)from;
  l[5] = length;
  return vosk_command(p, VOSK_SLOT_BMSAP, 0x1802, 0, set ? 0x01 : 0, 0, o6, 0, l);
}

/* SEND TEXT FROM(text) LENGTH(length) [HEADER(area)] [TRAILER(area)] [JUSTIFY(*justify)]:
 * header and trailer areas are a halfword length, the page-number character, one byte and
 * the text. */
static inline int vosk_send_text(vosk_program *p, const char *text, uint16_t length,
                                 void **set, const uint16_t *cursor, const char *reqid2,
                                 const void *header, const void *trailer,
                                 const uint16_t *justify, unsigned char o5, unsigned char o6,
                                 unsigned char o7) {
  unsigned char cur[2], len[2], just[2];
  VOSK_LIST(l);
  l[3] = set;
  l[4] = (void *)text;
  vosk_set_be16(len, length);
  l[5] = len;
  vosk_bms_common(l, cur, cursor, reqid2);
  l[8] = (void *)header;
  l[9] = (void *)trailer;
  if (justify != NULL) {
    vosk_set_be16(just, *justify);
    l[10] = just;
  }
  if (set != NULL) o6 |= VOSK_BMS_SET;
  return vosk_command(p, VOSK_SLOT_BMSAP, 0x1806, 0, 0, o5, o6, o7, l);
}

/* SEND TEXT NOEDIT FROM(data) LENGTH(length) [CTLCHAR(*ctlchar)]. */
static inline int vosk_send_text_noedit(vosk_program *p, const void *data, uint32_t length,
                                        int fullword, const unsigned char *ctlchar,
                                        void **set, const char *reqid2, unsigned char o5,
                                        unsigned char o6) {
  unsigned char len[4];
  VOSK_LIST(l);
  l[1] = (void *)data;
  l[2] = vosk_length_field(len, length, fullword);
  l[3] = set;
  l[6] = (void *)ctlchar;
  l[7] = (void *)reqid2;
  if (set != NULL) o6 |= VOSK_BMS_SET;
  return vosk_command(p, VOSK_SLOT_BMSAP, 0x1806, 0, fullword ? 0x02 : 0, o5,
                      (unsigned char)(o6 | VOSK_BMS_DATAONLY), 0, l);
}

/* SEND TEXT MAPPED FROM(page data) LENGTH(its length): a page stored by SET sent again. */
static inline int vosk_send_text_mapped(vosk_program *p, const void *data, uint16_t length,
                                        void **set, const char *reqid2, unsigned char o6) {
  unsigned char len[2];
  VOSK_LIST(l);
  l[3] = set;
  l[4] = (void *)data;
  vosk_set_be16(len, length);
  l[5] = len;
  l[7] = (void *)reqid2;
  if (set != NULL) o6 |= VOSK_BMS_SET;
  return vosk_command(p, VOSK_SLOT_BMSAP, 0x1806, 0, 0, 0,
                      (unsigned char)(o6 | VOSK_BMS_MAPONLY), 0, l);
}

/* SEND CONTROL [CURSOR(*cursor)] [SET(*set)] [REQID]. */
static inline int vosk_send_control(vosk_program *p, void **set, const uint16_t *cursor,
                                    const char *reqid2, unsigned char o5, unsigned char o6,
                                    unsigned char o7) {
  unsigned char cur[2];
  VOSK_LIST(l);
  l[3] = set;
  vosk_bms_common(l, cur, cursor, reqid2);
  if (set != NULL) o6 |= VOSK_BMS_SET;
  return vosk_command(p, VOSK_SLOT_BMSAP, 0x1812, 0, 0, o5, o6, o7, l);
}

/* SEND PAGE [TRANSID(tran4)] [SET(*set)] [TRAILER(area)]: o4 the page options. */
static inline int vosk_send_page(vosk_program *p, const char *tran4, void **set,
                                 const void *trailer, unsigned char o4, unsigned char o6) {
  VOSK_LIST(l);
  l[1] = (void *)tran4;
  l[3] = set;
  l[9] = (void *)trailer;
  if (set != NULL) o6 |= VOSK_BMS_SET;
  return vosk_command(p, VOSK_SLOT_BMSAP, 0x1808, 0, o4, 0, o6, 0, l);
}

static inline int vosk_purge_message(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_BMSAP, 0x180A, 0, 0, 0, 0, 0, l);
}

/* --- Interval control, date and time ------------------------------------------------------- */

/* START TRANSID(tran4) [INTERVAL(hhmmss) | TIME(hhmmss)] [REQID(reqid8)] [FROM(data)
 * LENGTH(length)] [TERMID(term4)] [SYSID(sysid4)] [RTRANSID(rtran4)] [RTERMID(rterm4)]
 * [QUEUE(queue8)] [PROTECT]. `hhmmss` is 0HHMMSS; `time_of_day` makes it a time of day,
 * `no_time` starts at once. A generated request id is in the EIB (EIBREQID). */
static inline int vosk_start(vosk_program *p, const char *tran4, uint32_t hhmmss, int no_time,
                             int time_of_day, const char *reqid8, const void *data,
                             uint16_t length, const char *term4, const char *sysid4,
                             const char *rtran4, const char *rterm4, const char *queue8,
                             int protect) {
  unsigned char t[4], len[2];
  VOSK_LIST(l);
  l[3] = (void *)tran4;
  if (!no_time) {
    vosk_set_packed(t, 4, hhmmss);
    l[1] = t;
  }
  l[2] = (void *)reqid8;
  if (data != NULL) {
    l[4] = (void *)data;
    vosk_set_be16(len, length);
    l[5] = len;
  }
  l[6] = (void *)term4, l[7] = (void *)sysid4, l[8] = (void *)rtran4, l[9] = (void *)rterm4;
  l[10] = (void *)queue8;
  return vosk_command(p, VOSK_SLOT_ICPAP, 0x1008, 0, 0, protect ? 0x02 : 0,
                      time_of_day ? 0x08 : 0, 0, l);
}
/* RETRIEVE [INTO(area) | SET(*set)] LENGTH(*length) [RTRANSID(rtran4)] [RTERMID(rterm4)]
 * [QUEUE(queue8)]: *length is the area's length on input, the data's on output (length may
 * be null); with `set` the pointer receives the data's address and `area` is ignored. */
static inline int vosk_retrieve(vosk_program *p, void *area, void **set, uint16_t *length,
                                char *rtran4, char *rterm4, char *queue8) {
  unsigned char len[2];
  int rc;
  VOSK_LIST(l);
  l[4] = set != NULL ? (void *)set : area;
  if (length != NULL) {
    vosk_set_be16(len, *length);
    l[5] = len;
  }
  l[8] = rtran4, l[9] = rterm4, l[10] = queue8;
  rc = vosk_command(p, VOSK_SLOT_ICPAP, 0x100A, 0, set != NULL ? 0x01 : 0, 0, 0, 0, l);
  if (length != NULL) *length = vosk_be16(len);
  return rc;
}
/* CANCEL REQID(reqid8) [TRANSID(tran4)] [SYSID(sysid4)]. */
static inline int vosk_cancel_start(vosk_program *p, const char *reqid8, const char *tran4,
                                    const char *sysid4) {
  VOSK_LIST(l);
  l[1] = (void *)reqid8, l[3] = (void *)tran4, l[7] = (void *)sysid4;
  return vosk_command(p, VOSK_SLOT_ICPAP, 0x100C, 0, 0, 0, 0, 0, l);
}
/* ASKTIME: the EIB's date (0CYYDDD) and time (0HHMMSS). */
static inline int vosk_ask_time(vosk_program *p) {
  VOSK_LIST(l);
  return vosk_command(p, VOSK_SLOT_ICPAP, 0x1002, 0, 0, 0, 0, 0, l);
}
/* ASKTIME ABSTIME(abstime8): milliseconds since 1900-01-01 00:00 local time, 8 bytes packed. */
static inline int vosk_ask_time_absolute(vosk_program *p, unsigned char *abstime8) {
  VOSK_LIST(l);
  l[1] = abstime8;
  return vosk_command(p, VOSK_SLOT_ICPAP, 0x4A02, 0, 0, 0, 0, 0, l);
}
/* Value codes of FORMATTIME's option list (vosk_format_entry: the receiving field). */
enum {
  VOSK_FT_YYDDD = 1, VOSK_FT_YYMMDD = 2, VOSK_FT_YYDDMM = 3, VOSK_FT_DDMMYY = 4,
  VOSK_FT_MMDDYY = 5, VOSK_FT_DAYCOUNT = 6, VOSK_FT_DAYOFWEEK = 7, VOSK_FT_DAYOFMONTH = 8,
  VOSK_FT_MONTHOFYEAR = 9, VOSK_FT_YEAR = 10, VOSK_FT_DATE = 11, VOSK_FT_TIME = 12
};
static inline void vosk_format_entry(vosk_option *o, uint16_t code, void *field) {
  vosk_option_at(o, code, field);
}
/* FORMATTIME ABSTIME(abstime8) [options...] [DATEFORM(form6)] [DATESEP[(dsep)]]
 * [TIMESEP[(tsep)]]: `options` ends with vosk_option_end; a separator wanted without its
 * character takes the region's. */
static inline int vosk_format_time(vosk_program *p, const unsigned char *abstime8,
                                   const vosk_option *options, char *form6, int date_sep,
                                   const char *dsep, int time_sep, const char *tsep) {
  VOSK_LIST(l);
  l[1] = (void *)abstime8, l[2] = (void *)options, l[3] = form6;
  l[4] = (void *)dsep, l[5] = (void *)tsep;
  return vosk_command(p, VOSK_SLOT_ICPAP, 0x4A04, 0,
                      (unsigned char)((date_sep ? 0x01 : 0) | (time_sep ? 0x02 : 0)), 0, 0, 0, l);
}

#undef VOSK_LIST

#ifdef __cplusplus
}
#endif

#endif /* QRV_API_VOSK_COMMANDS_H */
