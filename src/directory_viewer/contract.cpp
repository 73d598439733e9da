/*
 * Describes, as constant data, the pathlib functions of Python 3.11 and the package's criteria
 * helpers: the owner and attribute name of each, its kind and qualified name, the uses it belongs
 * to, and up to two shapes. Nothing runs here; the row count is computed from the array, so it
 * follows when a row is added or removed. Owner and attribute name together tell rows apart, since
 * three selector owners each have a _select_from. The version header must come before the #if,
 * because an undefined macro counts as 0 there and the whole table would vanish without an error.
 */
#include "version_api.hpp"
#if DV_PATHLIB_311

#include "contract.hpp"

namespace dv::contract {
namespace {

// Marks a function that both plain path operations and the walk rely on. The value holds the bits
// of both flags, so a bit test for either one selects the row. Four rows carry it: __fspath__,
// is_dir, _from_parsed_parts and _ignore_error. For example, _scandir has kWalk alone and
// relative_to has kPlainPaths alone, while is_dir answers to both. Narrowing one of the four to a
// single flag would drop it from the other group without any compile error. The criteria helpers
// stay outside this union and carry kCriteria by itself.
constexpr unsigned kBoth = kPlainPaths | kWalk;
// Fills a shape slot that a row does not use. Its text is a null pointer, so code reading the
// table has to test the pointer before treating it as a string. Rows flagged kPlainPaths alone
// leave both slots unused, while every row with kWalk or kCriteria has a first shape. Only
// _iterate_directories has a second, because its body differs between 3.11 releases: one shape
// pairs its name list with 410, the other adds is_symlink to the list and has 446. A new walk or
// criteria row keeps this pattern by giving its shape first and kNoShape second.
constexpr Shape kNoShape{nullptr, 0};

}  // namespace

// One row a line: tools/code_shapes.py and the tests read them from here.
// clang-format off
const FunctionRow kFunctions[] = {
    {Owner::PosixPath, &InternedNames::relative_to, Kind::Function, "PurePath.relative_to", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::dunder_str, Kind::Function, "PurePath.__str__", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::dunder_fspath, Kind::Function, "PurePath.__fspath__", kBoth, 0, false, {{"str", 32}, kNoShape}},
    {Owner::PosixPath, &InternedNames::dunder_hash, Kind::Function, "PurePath.__hash__", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::dunder_eq, Kind::Function, "PurePath.__eq__", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::dunder_lt, Kind::Function, "PurePath.__lt__", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::stat, Kind::Function, "Path.stat", kPlainPaths, 0, true, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::is_file, Kind::Function, "Path.is_file", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::is_dir, Kind::Function, "Path.is_dir", kBoth, 0, false, {{"S_ISDIR,stat,st_mode,OSError,_ignore_error,ValueError", 184}, kNoShape}},
    {Owner::PosixPath, &InternedNames::_make_child_relpath, Kind::Function, "Path._make_child_relpath", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::_parse_args, Kind::ClassMethod, "PurePath._parse_args", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::_from_parsed_parts, Kind::ClassMethod, "PurePath._from_parsed_parts", kBoth, 0, false, {{"object,__new__,_drv,_root,_parts", 100}, kNoShape}},
    {Owner::PosixPath, &InternedNames::_format_parsed_parts, Kind::ClassMethod, "PurePath._format_parsed_parts", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::parent, Kind::Property, "PurePath.parent", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::name, Kind::Property, "PurePath.name", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::parts, Kind::Property, "PurePath.parts", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::_cparts, Kind::Property, "PurePath._cparts", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::rglob, Kind::Function, "Path.rglob", kWalk, 0, false, {{"sys,audit,_flavour,parse_parts,NotImplementedError,sep,altsep,append,_make_selector,tuple,select_from", 394}, kNoShape}},
    {Owner::PosixPath, &InternedNames::_scandir, Kind::Function, "Path._scandir", kWalk, 0, false, {{"os,scandir", 42}, kNoShape}},
    {Owner::Flavour, &InternedNames::parse_parts, Kind::Function, "_Flavour.parse_parts", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::Flavour, &InternedNames::splitroot, Kind::Function, "_PosixFlavour.splitroot", kPlainPaths, 1, false, {kNoShape, kNoShape}},
    {Owner::Flavour, &InternedNames::casefold_parts, Kind::Function, "_PosixFlavour.casefold_parts", kPlainPaths, 0, false, {kNoShape, kNoShape}},
    {Owner::Pathlib, &InternedNames::_ignore_error, Kind::Function, "_ignore_error", kBoth, 0, false, {{"getattr,_IGNORED_ERRNOS,_IGNORED_WINERRORS", 98}, kNoShape}},
    {Owner::Pathlib, &InternedNames::_make_selector, Kind::Cached, "_make_selector", kWalk, 0, false, {{"_TerminatingSelector,_RecursiveWildcardSelector,ValueError,_is_wildcard_pattern,_WildcardSelector,_PreciseSelector", 222}, kNoShape}},
    {Owner::RecursiveSelector, &InternedNames::select_from, Kind::Function, "_Selector.select_from", kWalk, 0, false, {{"type,is_dir,exists,_scandir,iter,_select_from", 174}, kNoShape}},
    {Owner::RecursiveSelector, &InternedNames::_select_from, Kind::Function, "_RecursiveWildcardSelector._select_from", kWalk, 0, false, {{"set,successor,_select_from,_iterate_directories,add,clear,PermissionError", 336}, kNoShape}},
    // From 3.11.4 on it tests `entry.is_dir(follow_symlinks=False)`; 3.11.0 to 3.11.3 test
    // `entry.is_dir()` and then `entry.is_symlink()` (the second shape).
    {Owner::RecursiveSelector, &InternedNames::_iterate_directories, Kind::Function, "_RecursiveWildcardSelector._iterate_directories", kWalk, 0, false, {{"list,is_dir,OSError,_ignore_error,_make_child_relpath,name,_iterate_directories,PermissionError", 410}, {"list,is_dir,OSError,_ignore_error,is_symlink,_make_child_relpath,name,_iterate_directories,PermissionError", 446}}},
    {Owner::WildcardSelector, &InternedNames::_select_from, Kind::Function, "_WildcardSelector._select_from", kWalk, 0, false, {{"list,dironly,is_dir,OSError,_ignore_error,name,match,_make_child_relpath,successor,_select_from,PermissionError", 464}, kNoShape}},
    {Owner::TerminatingSelector, &InternedNames::_select_from, Kind::Function, "_TerminatingSelector._select_from", kWalk, 0, false, {{"", 18}, kNoShape}},
    // The repository criteria's helpers: the package's own, run natively on the relative text.
    {Owner::Misc, &InternedNames::is_not_hidden, Kind::Function, "is_not_hidden", kCriteria, 0, false, {{"type,str,os,fspath,_is_not_hidden_any,_ALTSEP,replace,_SEP,_SEP_DOT,split", 416}, kNoShape}},
    {Owner::Misc, &InternedNames::is_source_code, Kind::Function, "is_source_code", kCriteria, 0, false, {{"type,str,os,fspath,_is_source_code_any,_ALTSEP,replace,_SEP,rpartition,lower,SOURCE_CODE_EXTENSIONS,BUILD_FILE_NAMES", 536}, kNoShape}},
    {Owner::Misc, &InternedNames::_is_source_code_any, Kind::Function, "_is_source_code_any", kCriteria, 0, false, {{"_ALTSEP,replace,_SEP,rpartition,BUILD_FILE_NAMES,len,lstrip,rfind,lower,SOURCE_CODE_EXTENSIONS", 394}, kNoShape}},
    {Owner::GitPathUtil, &InternedNames::_accept_everything, Kind::Function, "_accept_everything", kCriteria, 0, false, {{"", 6}, kNoShape}},
    {Owner::GitPathUtil, &InternedNames::is_git_interest, Kind::Function, "filter_of_files.<locals>.is_git_interest", kCriteria, 0, false, {{"type,str,os,fspath", 96}, kNoShape}},
};
// clang-format on

const std::size_t kFunctionCount = sizeof(kFunctions) / sizeof(*kFunctions);

}  // namespace dv::contract

#endif  // DV_PATHLIB_311
