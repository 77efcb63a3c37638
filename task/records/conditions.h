// The condition table (condition name, EIBRESP, abend code) and the attention-identifier
// table (key name, AID number, attention byte in ASCII form, fallback flag).
#pragma once

#include <cstdint>
#include <string_view>

namespace qrv {

struct Condition {
  const char* name;       // blank-padded to 16 when stored
  uint16_t resp;          // EIBRESP
  const char* abend;      // 4 characters; "    " for a condition without one
};

inline constexpr int kConditionCount = 96;
extern const Condition kConditions[kConditionCount];

// The first entry for `resp`, or null (52, 67, 68, 78, 79 and above 98 but 255).
const Condition* find_condition(uint32_t resp);

// The abend code and the 16-character name that `resp` maps to: the entry's, or for a
// number without one "#" and its last three decimal digits and "UNKNOWN EIBRESP ".
void condition_abend(uint32_t resp, char code[4], char name[16]);

// Fallback flags.
inline constexpr uint8_t kAidNoFallback = 0;
inline constexpr uint8_t kAidFallsBack = 1;
inline constexpr uint8_t kAidAnykey = 2;

struct AidKey {
  const char* name;
  uint16_t number;        // 1 to 34
  uint8_t byte;           // the attention byte, ASCII form
  uint8_t fallback;
};

inline constexpr int kAidCount = 34;
extern const AidKey kAidKeys[kAidCount];

// The first key whose attention byte is `ascii`, or null.
const AidKey* find_aid(uint8_t ascii);

}  // namespace qrv
