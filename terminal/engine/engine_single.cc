// The single-byte build of the screen engine.
#include "terminal/engine/engine_impl.h"

namespace qrv {

template class Engine<false>;

}  // namespace qrv
