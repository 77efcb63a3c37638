// The screen engine's definitions, part by part; included by the two files that build it.
#pragma once

#include "terminal/engine/engine_core.h"
#include "terminal/engine/engine_drawing.h"
#include "terminal/engine/engine_outbound.h"
#include "terminal/engine/engine_keyboard.h"
#include "terminal/engine/engine_modules.h"
#include "terminal/engine/engine_inbound.h"
#include "terminal/engine/engine_printer.h"
