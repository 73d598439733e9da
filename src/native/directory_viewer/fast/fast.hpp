// The 3.11 pathlib wing's one entry point: the module's bodies include this
// header, never the wing's own headers. What they call today:
//
//  - `plain::` (plain_paths.hpp): `pathlib_unchanged()`, `is_plain()`, the
//    short cuts for plain PosixPath objects and their `Result<T>`;
//  - `PlainWalk` (plain_walk.hpp): the walk of `root.rglob("*")`;
//  - `criteria::` (criteria_tests.hpp): the repository criteria's tests.
//
// In a build without the short cuts (not 3.11, or DV_PATHLIB_311=0) off.cpp
// gives the same entry points, each of which declines.
#pragma once

#include "directory_viewer/fast/criteria_tests.hpp"
#include "directory_viewer/fast/plain_paths.hpp"
#include "directory_viewer/fast/plain_walk.hpp"

namespace dv::fast {

// At the exec step: the guards' decline log (common/guards/decline_log.hpp),
// shared with the other module, and told the names of the contract's rows.
void share_decline_log();

}  // namespace dv::fast
