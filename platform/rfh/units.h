// Units of work shared with other regions: the process's unit of work prepared under a
// 16-byte unit id (the system name, 8 characters, then an 8-byte number from the registry,
// big-endian), committed with a commit record that carries the initiator's id, or left in
// doubt; and the resolution of units in doubt.
//
// Entry of rfh.so: int32_t RFH_UNIT(uint16_t operation, UnitRequest* r); the outcome is
// r->status ("00" success, "30" registry or engine error, "23" no such unit, "41" the
// operation does not fit the process's unit of work); returns 1 for a null request.
//
// A prepared unit survives its process: its files and its row in the registry are durable
// before kUnitPrepare returns, so "PREPARED" may then be answered. While it is prepared it
// is never backed out as a dead owner's unit. Once in doubt (detached, or its process gone)
// its before-images stay, its records are answered as locked by another process ("9D"; a
// waiting lock waits until the unit is resolved), and only kUnitResolve* ends it. A commit
// or rollback (X'FF08', X'FADD') of the process's prepared unit ends the prepared state with
// it; a detached unit no longer belongs to the process, so neither touches it.
//
// Unit answer (kUnitAnswer), from this registry alone: committed when it holds a commit
// record for the id, pending while a unit with the id is prepared here, else rolled back
// (nobody commits without first writing the record down).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qrv::rfh {

inline constexpr uint16_t kUnitNewNumber = 1;      // r->number := a fresh number
inline constexpr uint16_t kUnitPrepare = 2;        // prepared at a partner: id, partner
inline constexpr uint16_t kUnitDeciding = 3;       // prepared at the initiator before its
                                                   // deciding flow: id, partner (the decider);
                                                   // r->keep: other partners are prepared
inline constexpr uint16_t kUnitCommit = 4;         // commit; with r->keep the commit record
                                                   // under r->id stays (kUnitForget ends it)
inline constexpr uint16_t kUnitRollback = 5;       // roll back the process's unit
inline constexpr uint16_t kUnitDetach = 6;         // leave the prepared unit in doubt
inline constexpr uint16_t kUnitForget = 7;         // drop the commit record under r->id
inline constexpr uint16_t kUnitAnswer = 8;         // r->answer for r->id
inline constexpr uint16_t kUnitList = 9;           // the units in doubt into r->list
inline constexpr uint16_t kUnitResolveCommit = 10; // commit the unit in doubt r->id (with
                                                   // r->keep its commit record stays)
inline constexpr uint16_t kUnitResolveBackout = 11;  // back out the unit in doubt r->id
inline constexpr uint16_t kUnitHeard = 12;         // r->partner heard the outcome of r->id:
                                                   // the commit record owes it nothing more

inline constexpr uint8_t kAnswerCommitted = 1;
inline constexpr uint8_t kAnswerPending = 2;
inline constexpr uint8_t kAnswerRolledBack = 3;

inline constexpr int kUnitIdLength = 16;

struct InDoubtUnit {
  uint8_t id[kUnitIdLength];
  char partner[8];    // the partner system whose answer decides it, blank padded
  uint8_t deciding;   // 1: this region initiated it and sent the deciding flow; 2: so, and
                      // other partners are prepared (a commit keeps its record for them)
  uint8_t reserved[7];
  int64_t since;      // when it was prepared, seconds since the epoch
};

struct UnitRequest {
  uint8_t id[kUnitIdLength] = {};
  char partner[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  char status[2] = {'0', '0'};
  uint8_t answer = 0;         // kUnitAnswer
  uint8_t keep = 0;           // kUnitCommit, kUnitResolveCommit
  uint64_t number = 0;        // kUnitNewNumber
  InDoubtUnit* list = nullptr;  // kUnitList: room for `capacity`; `count` units in doubt
  uint32_t capacity = 0;        // (more than capacity: only the first are stored)
  uint32_t count = 0;
  uint32_t prepared = 0;        // kUnitList: prepared units in all (in doubt or not)
  uint32_t decisions = 0;       // kUnitList: commit records under a unit id
  // kUnitDeciding: the prepared partners (8 characters each, blank padded) the commit record
  // will owe the outcome; it goes once each has heard it (kUnitHeard).
  const char (*owed)[8] = nullptr;
  uint32_t owed_count = 0;
};

// Client side (static library qrvrfh): resolves RFH_UNIT once (loading rfh.so when nothing
// has); status "30" when rfh.so cannot be loaded.
int32_t unit(uint16_t operation, UnitRequest* r);

// The units in doubt in the registry of this installation (ZJDIR): all of them into *out
// (`room` the first guess; 0 asks for their number alone), their number in *count. Without
// a registry nothing is in doubt, and none is made for the asking. False when the registry
// cannot say.
bool units_in_doubt(size_t room, std::vector<InDoubtUnit>* out, uint32_t* count);

}  // namespace qrv::rfh
