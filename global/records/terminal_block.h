// The terminal block: one per task process (and per terminal side), the hand-over point
// between a task and its terminal. The first 112 bytes are a byte image at their fixed
// offsets (they travel between processes and regions and are cleared together); the tail
// from +0x70 is native, with native pointers, in the order of the fields it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/bytes/bytes.h"

namespace qrv {

struct ConversationBlock;

inline constexpr size_t kTerminalImageSize = 0x70;

struct TerminalBlock {
  uint8_t image[kTerminalImageSize];

  // Offsets of the image.
  static constexpr size_t kTerminalId = 0x00;       // 4
  static constexpr size_t kExtension = 0x04;        // 8
  static constexpr size_t kName = 0x0c;             // 8
  static constexpr size_t kPendingTransaction = 0x1c;  // 4
  static constexpr size_t kState = 0x21;            // 1
  static constexpr size_t kColumns = 0x22;          // 1
  static constexpr size_t kRows = 0x23;             // 1
  static constexpr size_t kAlternateColumns = 0x24; // 2 BE
  static constexpr size_t kAlternateRows = 0x26;    // 2 BE
  static constexpr size_t kSecondColumns = 0x28;    // 1
  static constexpr size_t kSecondRows = 0x29;       // 1

  const uint8_t* terminal_id() const { return image + kTerminalId; }
  void set_terminal_id(const char* id4) { std::memcpy(image + kTerminalId, id4, 4); }
  uint8_t state() const { return image[kState]; }
  void set_state(uint8_t v) { image[kState] = v; }
  uint8_t columns() const { return image[kColumns]; }
  void set_columns(uint8_t v) { image[kColumns] = v; }
  uint8_t rows() const { return image[kRows]; }
  void set_rows(uint8_t v) { image[kRows] = v; }
  uint8_t second_columns() const { return image[kSecondColumns]; }
  void set_second_columns(uint8_t v) { image[kSecondColumns] = v; }
  uint8_t second_rows() const { return image[kSecondRows]; }
  void set_second_rows(uint8_t v) { image[kSecondRows] = v; }
  uint16_t alternate_columns() const { return load_be16(image + kAlternateColumns); }
  uint16_t alternate_rows() const { return load_be16(image + kAlternateRows); }
  void clear_image() { std::memset(image, 0, sizeof image); }

  // The signed-on user (+0x0c, 8 characters). Nobody is signed on while it holds X'00'
  // bytes, blanks, or the terminal's own name (its id and four blanks), which the terminal
  // side puts there when it starts.
  const uint8_t* user() const { return image + kName; }
  bool signed_on() const {
    const uint8_t* name = user();
    auto all8 = [name](uint8_t v) {
      for (int i = 0; i < 8; ++i)
        if (name[i] != v) return false;
      return true;
    };
    if (all8(0) || all8(' ')) return false;
    return !(std::memcmp(name, image, 4) == 0 && std::memcmp(name + 4, "    ", 4) == 0);
  }

  // Native tail (+0x70 on).
  void* comm_area = nullptr;                // +0x70 communication area for the next task
  uint32_t comm_length = 0;                 // +0x74 its length
  uint8_t* request = nullptr;               // +0x78 terminal request or inbound stream (data
                                            //       of a task storage element of type X'D3')
  uint32_t request_length = 0;              // +0x7c its length; 0 when nothing is pending
  void* extra_data = nullptr;               // +0x80 extra data area of remote requests
  uint16_t extra_length = 0;                // +0x84 its length
  uint32_t extra_capacity = 0;              // bytes the area at +0x80 holds; set with it
  ConversationBlock* conversation = nullptr;  // +0x86 conversation serving the terminal
  uint8_t input_available = 0;              // +0x8a the starting input is still unread
  uint8_t output_accumulated = 0;           // +0x8b a request is built, not handed over
  void* pending_element = nullptr;          // +0x8e schedule element handed over: the
                                            //       image of the first copy (below)
};

// The chain of copies at +0x8e. Each copy is task storage whose data holds a native link
// followed by the element image; +0x8e and the links address the images, whose own link
// field (+4) stays 0. An X'D8' copy's image is the whole element (+0 its original type); an
// X'D4' copy's is a 52-byte schedule element with the handed-over 38 bytes at +8.
inline constexpr uint8_t kTypeElementCopy = 0xD8;
inline constexpr uint8_t kTypeScheduleCopy = 0xD4;
inline constexpr size_t kPendingLinkSize = sizeof(void*);

// "Element +0x04" of a copy: the next copy's image, or null.
inline void* pending_next(const void* image) {
  void* next;
  std::memcpy(&next, static_cast<const uint8_t*>(image) - kPendingLinkSize, sizeof next);
  return next;
}
inline void set_pending_next(void* image, void* next) {
  std::memcpy(static_cast<uint8_t*>(image) - kPendingLinkSize, &next, sizeof next);
}
// The task-storage data address of a copy (what frees it).
inline void* pending_storage(void* image) {
  return static_cast<uint8_t*>(image) - kPendingLinkSize;
}

static_assert(offsetof(TerminalBlock, image) == 0);
static_assert(offsetof(TerminalBlock, comm_area) >= kTerminalImageSize);
static_assert(TerminalBlock::kState == 0x21 && TerminalBlock::kColumns == 0x22);
static_assert(TerminalBlock::kRows == 0x23 && TerminalBlock::kSecondColumns == 0x28);
static_assert(TerminalBlock::kSecondRows == 0x29 && TerminalBlock::kPendingTransaction == 0x1c);

// Terminal request element type (task storage).
inline constexpr uint8_t kTypeDataStream = 0xD3;

}  // namespace qrv
