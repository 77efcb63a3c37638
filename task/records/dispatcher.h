// The participant dispatcher: gives one participant element to the component it names.
#pragma once

#include <cstdint>

#include "task/records/exec_vector.h"

namespace qrv {

// Participant element fields.
inline constexpr std::size_t kParticipantComponent = 0x09;
inline constexpr uint8_t kComponentFiles = 1;
inline constexpr uint8_t kComponentQueues = 2;
inline constexpr uint8_t kComponentJournal = 3;
inline constexpr uint8_t kComponentTasks = 4;

// Components 1 to 4 whose slot is filled: the component entry is called with the element
// and its code returned. Any other component, and one whose slot is null (its module is not
// loaded or registered nothing), is unknown here: two trace entries of type X'E8' (points
// X'EE' and X'EF', kind 15, the element's bytes 8-15 and 16-23) whatever the switches say,
// and, when element +0x0b is 1, the answer through KJ_TMP function 14, operation X'11', so
// that no sender waits for ever. Returns the code of the last call.
int32_t dispatch_participant(ExecVector* v, uint8_t* element);

// Takes the participant elements queued for this process (KJ_TMP function 14, operation
// X'10') and dispatches each, until none is left; the code of the last call (`rc` when
// there was none).
int32_t serve_participants(ExecVector* v, int32_t rc = 0);

// A component entry's release of one element: while the participant trace switch (+0x76) is
// 1, traces of type `type` (point X'E0' `entry8`, X'F0' bytes 8-15, X'F1' bytes 16-23);
// when element +0x0b is 1, the answer through KJ_TMP function 14, operation X'11', traced
// at X'FF'; the exit trace X'EF' `exit8`. Returns the answer's code, 0 when none was made.
int32_t release_participant(const ExecVector& v, uint8_t* element, uint8_t type,
                            const char entry8[8], const char exit8[8]);

}  // namespace qrv
