// The double-byte build of the screen engine.
#include "terminal/engine/engine_impl.h"

namespace qrv {

template class Engine<true>;

}  // namespace qrv
