// The caller's side of qrverdio: declared in global/calls/, where the task layer that calls
// qrverdio by name reaches it.
#pragma once

#include "global/calls/rd_client.h"
