// The basic command module's routines, one per command family, run inside the command frame.
#pragma once

#include "task/records/command_frame.h"

namespace qrv {

// The vector kept by QRVEEXIN.
ExecVector*& exin_vector();

// Handlers and abend.
void handle_condition(Command& c);     // X'0204', X'020A'
void handle_attention(Command& c);     // X'0206'
void push_handle(Command& c);          // X'020C'
void pop_handle(Command& c);           // X'020E'
void handle_abend(Command& c);         // X'0E0E'
void abend(Command& c);                // X'0E0C'

// Storage and addressability.
void address(Command& c);              // X'0202'
void get_storage(Command& c);          // X'0C02'
void free_storage(Command& c);         // X'0C04'

// Dump, trace, de-edit, operator message.
void dump_transaction(Command& c);     // X'1C02', X'7E02'
void dump_system(Command& c);          // X'7E04'
void user_trace(Command& c);           // X'1A04', X'4802'
void de_edit(Command& c);              // X'2002'
void operator_message(Command& c);     // X'6C02'

// Sign-on, sign-off, assign.
void sign_on(Command& c);              // X'7402'
void sign_off(Command& c);             // X'7404'
void assign(Command& c);               // X'0208'

// A signed length argument: a fullword when `fullword`, else the halfword sign-extended.
int32_t signed_length(const uint8_t* field, bool fullword);

// The routed call of a slot with the caller's argument list; "FUNC" when the slot is empty.
template <Slot S>
void route(Command& c) {
  if (ArgListEntry e = slot<S>(*c.v)) {
    c.rc = e(c.args);
  } else {
    c.system_abend("FUNC");
  }
}

}  // namespace qrv
