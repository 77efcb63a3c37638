// The start every program of region management, intercommunication and the tools shares:
// installation directory, forwarding library, region directories and the environment
// variables that name them.
//
// Paths: "\" is read as "/"; a variable is used up to its first blank; a composed path longer
// than 256 characters fails its step instead of being cut. ZJMODP, the module search path of
// the loader, gets ZJDIR/lib in front (and a named region's own lib/ before that).
#pragma once

#include <cstdint>
#include <string>

#include "outside/qrv0cfg/cfg_record.h"
#include "region/skeleton/messages.h"

namespace qrv::skel {

inline constexpr int32_t kSetupNoForwardingLibrary = 11;
inline constexpr int32_t kSetupZjdirUnusable = 10;
inline constexpr int32_t kSetupRegionDir = 12;
inline constexpr int32_t kSetupFilesDir = 13;
inline constexpr int32_t kSetupSystemDir = 14;
inline constexpr int32_t kSetupRegionFilesDir = 16;

inline constexpr size_t kPathMax = 256;

// Start-up set-up: makes ZJDIR current, loads the forwarding library ("qrv0utl1.dll", else
// "qrv0utl2.dll") from the library directory, prepends ZJDIR/lib to ZJMODP and sets ZJSYSFP
// to ZJDIR/files/sys unless it is set. A ZJDIR that is unset, empty, holds a blank, is too
// long for its paths or cannot be made current shows one line "ZJDIR invalid: ", the status
// as a sign and 9 digits, a blank and the value, and returns the status (errno, or 1).
// 11 when neither library loads (ZJMODP and ZJSYSFP then untouched).
int32_t startup_setup();

// Region environment set-up for the record's region: ZJRDIR, ZJRFDIR and ZJSYSFP, each made
// current in turn, and a named region's lib/ in front of ZJMODP. 0, or 10 (ZJDIR), 12 (bad
// region name or region directory), 13 (files directory), 14 (system files directory).
int32_t region_environment_setup(cfg::CfgRecord* record);

// Sets `m` to the message of a failed region environment or directory set-up (status as
// those return) for region `region`: CD1001 to CD1004. The caller routes it.
void set_setup_failure(Messages& m, int32_t status, const std::string& region);

// Region-directory set-up: fills a blank resource-definition directory of the record, sets
// ZJRDTP and makes ZJRFDIR current. 0, or 16.
int32_t region_directory_setup(cfg::CfgRecord* record);

// The ZJDIR value start-up set-up took, and the region directory of the last region
// environment set-up.
const std::string& setup_zjdir();
const std::string& setup_region_dir();

// Tools that take file names relative to the user's directory save it before the start-up
// set-up and return to it afterwards.
void save_start_directory();
void restore_start_directory();

// An environment variable up to its first blank, "\" as "/"; "" when unset.
std::string env_path(const char* name);

}  // namespace qrv::skel
