// Marks an entry a deliverable exports. Everything else is hidden (the build sets hidden
// visibility), so a module shows exactly the entries the loader may resolve by name.
#pragma once

#define QRV_EXPORT extern "C" __attribute__((visibility("default")))

// An entry whose name C++ reserves ("__DOSSLEEP") or cannot spell gets an ordinary C++ name
// and its exported symbol through an asm label after the declarator:
//   QRV_EXPORT int32_t dos_sleep(uint32_t ms) QRV_SYMBOL("__DOSSLEEP");
#define QRV_SYMBOL(symbol) __asm__(symbol)
