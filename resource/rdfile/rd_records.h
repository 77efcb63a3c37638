// The definition file's records and function codes: declared in global/calls/, where the
// task layer that calls qrverdio by name reaches them.
#pragma once

#include "global/calls/rd_records.h"
