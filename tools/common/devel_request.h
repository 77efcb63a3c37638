// The development request area qrvpcmnd hands to qrvmsdf: the function keyword (10), the
// first operand (40), the second (88) and the third (88), blank-padded, then blanks to 2000.
#pragma once

#include <cstddef>

namespace qrv::tools {

inline constexpr size_t kRequestKeyword = 0;
inline constexpr size_t kRequestKeywordLength = 10;
inline constexpr size_t kRequestOperand1 = 10;
inline constexpr size_t kRequestOperand1Length = 40;
inline constexpr size_t kRequestOperand2 = 50;
inline constexpr size_t kRequestOperandLength = 88;
inline constexpr size_t kRequestOperand3 = 138;
inline constexpr size_t kRequestWordsLength = 226;

}  // namespace qrv::tools
