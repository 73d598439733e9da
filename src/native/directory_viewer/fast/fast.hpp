// The pathlib short cuts' one entry point: the module's bodies include this
// header, never a wing's own headers. What they call:
//
//  - `plain::` (plain_paths.hpp): `pathlib_unchanged()`, `is_plain()`, the
//    short cuts for plain PosixPath objects and their `Result<T>`;
//  - `PlainWalk` (plain_walk.hpp): the walk of `root.rglob("*")`;
//  - `criteria::` (criteria_tests.hpp): the repository criteria's tests (one
//    unit in this folder for every wing on its line: they read no pathlib).
//
// The declarations are the same on every version; each version's wing
// defines them for its pathlib: 3.11's in this folder, 3.12's in fast312/,
// 3.13's and 3.14's in fast313/ (CMake compiles the folder of the Python it
// builds for; version_api.hpp says which wing a build has). A wing that does
// not give a group of entry points (yet) leaves it to off.cpp, whose
// definitions decline: the table below says which wing gives which. A wing
// plugs in by adding its DV_PATHLIB_3xx to a group's line once it defines
// that group's every entry point.
#pragma once

#include "common/capi/version_api.hpp"

// the contract's table and fast::share_decline_log (the wing's contract.cpp)
#define DV_FAST_CONTRACT (DV_PATHLIB_311 || DV_PATHLIB_312 || DV_PATHLIB_313)
// plain::, but for make_child, walk_scope and is_pathlib_function (the walk's own)
#define DV_FAST_PATHS (DV_PATHLIB_311 || DV_PATHLIB_312 || DV_PATHLIB_313)
// PlainWalk, with plain::make_child, walk_scope, is_pathlib_function
#define DV_FAST_WALK (DV_PATHLIB_311 || DV_PATHLIB_313)
// criteria::RepoTests
#define DV_FAST_CRITERIA (DV_PATHLIB_311 || DV_PATHLIB_313)

#include "directory_viewer/fast/criteria_tests.hpp"
#include "directory_viewer/fast/plain_paths.hpp"
#include "directory_viewer/fast/plain_walk.hpp"

namespace dv::fast {

// At the exec step: the guards' decline log (common/guards/decline_log.hpp),
// shared with the other module, and told the names of the contract's rows
// (each wing's contract.cpp; off.cpp in a build without a wing).
void share_decline_log();

}  // namespace dv::fast
