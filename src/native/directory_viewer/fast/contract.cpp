/*
 * Lays down, as constant data, what must hold before the 3.11 fast paths may stand in for
 * pathlib's Python code. A row's position is its identity: reason_of turns a row into a decline
 * reason by its index, and row_name turns that index back into text. row_named goes the other way,
 * from the text to the row. share_decline_log ties the table to the log by handing it row_name.
 * The first include stands before the #if because an undefined macro counts as 0 there, which
 * would silently drop the table and its lookups.
 */
#include "common/capi/version_api.hpp"
#if DV_PATHLIB_311

#include <cstring>

#include "common/guards/decline_log.hpp"
#include "directory_viewer/fast/contract.hpp"
#include "directory_viewer/fast/fast.hpp"

namespace dv::contract {
namespace {

// The operations form a bit set, so a row that two of them rely on carries both bits: 1 | 2 gives
// 3, and a test against either bit finds it. kEachWalk (4) and kCriteria (8) are not part of it,
// so kBoth does not ask for a fresh check as each walk starts. A row that lacks a bit is not tied
// to that operation, even if the operation reads the thing. In the rows below, a function marked
// kBoth also brings a code shape, because the walk knows functions by their code; one marked
// kPlainPaths alone has kNoShape.
constexpr unsigned kBoth = kPlainPaths | kWalk;
// Fills the shape slots a row has no use for. Its null names pointer is the first thing
// of_this_version tests in a shape, so the slot is passed over whatever its other fields hold. Row
// has room for three shapes and the rows here spell out two; the language initialises the third
// from an empty list. Both written slots are real for _iterate_directories alone, and every other
// row with a shape has it in the first. A function row for kWalk or kCriteria needs a real shape,
// or there is no code to compare it with.
constexpr Shape kNoShape{nullptr, 0};

}  // namespace

// One row a line: tools/code_shapes.py and the tests read them from here.
// clang-format off
const Row kRows[] = {
    // What pathlib's functions read: module globals, builtins, os and sys.
    {Owner::Pathlib, &InternedNames::PurePath, Kind::Is, "pathlib.PurePath", kBoth, 0, false, {kNoShape, kNoShape}, Expect::PurePath},
    {Owner::Pathlib, &InternedNames::os, Kind::Is, "pathlib.os", kBoth, 0, false, {kNoShape, kNoShape}, Expect::OsModule},
    {Owner::Pathlib, &InternedNames::sys, Kind::Is, "pathlib.sys", kBoth, 0, false, {kNoShape, kNoShape}, Expect::SysModule},
    {Owner::Pathlib, &InternedNames::S_ISREG, Kind::Builtin, "pathlib.S_ISREG", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::StatModule},
    {Owner::Pathlib, &InternedNames::S_ISDIR, Kind::Builtin, "pathlib.S_ISDIR", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::StatModule},
    {Owner::Pathlib, &InternedNames::_IGNORED_ERRNOS, Kind::Own, "pathlib._IGNORED_ERRNOS", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::IgnoredErrnos},
    {Owner::Builtins, &InternedNames::isinstance, Kind::Builtin, "builtins.isinstance", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::len, Kind::Builtin, "builtins.len", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::getattr, Kind::Builtin, "builtins.getattr", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::hash, Kind::Builtin, "builtins.hash", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::iter, Kind::Builtin, "builtins.iter", kWalk, 0, false, {kNoShape, kNoShape}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::str, Kind::Is, "builtins.str", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::StrType},
    {Owner::Builtins, &InternedNames::tuple, Kind::Is, "builtins.tuple", kBoth, 0, false, {kNoShape, kNoShape}, Expect::TupleType},
    {Owner::Builtins, &InternedNames::object, Kind::Is, "builtins.object", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::ObjectType},
    {Owner::Builtins, &InternedNames::reversed, Kind::Is, "builtins.reversed", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::ReversedType},
    {Owner::Builtins, &InternedNames::set, Kind::Is, "builtins.set", kWalk, 0, false, {kNoShape, kNoShape}, Expect::SetType},
    {Owner::Builtins, &InternedNames::list, Kind::Is, "builtins.list", kWalk, 0, false, {kNoShape, kNoShape}, Expect::ListType},
    {Owner::Builtins, &InternedNames::type, Kind::Is, "builtins.type", kWalk, 0, false, {kNoShape, kNoShape}, Expect::TypeType},
    {Owner::Builtins, &InternedNames::AttributeError, Kind::Is, "builtins.AttributeError", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::AttributeError},
    {Owner::Builtins, &InternedNames::OSError, Kind::Is, "builtins.OSError", kBoth, 0, false, {kNoShape, kNoShape}, Expect::OSError},
    {Owner::Builtins, &InternedNames::ValueError, Kind::Is, "builtins.ValueError", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::ValueError},
    {Owner::Builtins, &InternedNames::TypeError, Kind::Is, "builtins.TypeError", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::TypeError},
    {Owner::Builtins, &InternedNames::PermissionError, Kind::Is, "builtins.PermissionError", kWalk, 0, false, {kNoShape, kNoShape}, Expect::PermissionError},
    {Owner::Builtins, &InternedNames::NotImplementedError, Kind::Is, "builtins.NotImplementedError", kWalk, 0, false, {kNoShape, kNoShape}, Expect::NotImplementedError},
    {Owner::Os, &InternedNames::stat, Kind::Builtin, "os.stat", kBoth, 0, false, {kNoShape, kNoShape}, Expect::PosixModule},
    {Owner::Os, &InternedNames::scandir, Kind::Builtin, "os.scandir", kWalk, 0, false, {kNoShape, kNoShape}, Expect::PosixModule},
    {Owner::Os, &InternedNames::fspath, Kind::Builtin, "os.fspath", kWalk, 0, false, {kNoShape, kNoShape}, Expect::PosixModule},
    {Owner::Sys, &InternedNames::intern, Kind::Builtin, "sys.intern", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::SysFunctions},
    {Owner::Sys, &InternedNames::audit, Kind::Builtin, "sys.audit", kEachWalk, 0, false, {kNoShape, kNoShape}, Expect::SysFunctions},
    // The classes, their slots and their values.
    {Owner::PosixPath, &InternedNames::dunder_dict, Kind::Own, "PosixPath's layout", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::PlainLayout},
    {Owner::PosixPath, &InternedNames::dunder_mro, Kind::Own, "PosixPath's bases", kWalk, 0, false, {kNoShape, kNoShape}, Expect::PathBases},
    {Owner::PosixPath, &InternedNames::_drv, Kind::Slot, "PurePath._drv", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::None},
    {Owner::PosixPath, &InternedNames::_root, Kind::Slot, "PurePath._root", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::None},
    {Owner::PosixPath, &InternedNames::_parts, Kind::Slot, "PurePath._parts", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::None},
    {Owner::PosixPath, &InternedNames::_str, Kind::Slot, "PurePath._str", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::None},
    {Owner::PosixPath, &InternedNames::_hash, Kind::Slot, "PurePath._hash", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::None},
    {Owner::PosixPath, &InternedNames::_pparts, Kind::Slot, "PurePath._pparts", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::None},
    {Owner::PosixPath, &InternedNames::_cached_cparts, Kind::Slot, "PurePath._cached_cparts", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::None},
    {Owner::PosixPath, &InternedNames::dunder_format, Kind::Is, "PosixPath.__format__", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::ObjectFormat},
    {Owner::PosixPath, &InternedNames::stat, Kind::Own, "Path.stat's keyword defaults", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::FollowSymlinksTrue},
    {Owner::StatResult, &InternedNames::st_mode, Kind::Own, "os.stat_result.st_mode", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::StModeFirstField},
    {Owner::PosixPath, &InternedNames::_flavour, Kind::Own, "PurePosixPath._flavour", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::FlavourOfPath},
    {Owner::Flavour, &InternedNames::splitroot, Kind::Own, "_PosixFlavour.splitroot's default", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::SlashDefault},
    {Owner::Flavour, &InternedNames::sep, Kind::Text, "_PosixFlavour.sep", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::Slash},
    {Owner::Flavour, &InternedNames::altsep, Kind::Text, "_PosixFlavour.altsep", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::Empty},
    {Owner::Flavour, &InternedNames::join, Kind::Own, "_PosixFlavour.join", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::NoDescriptor},
    {Owner::FlavourInstance, &InternedNames::join, Kind::Own, "_posix_flavour.join", kPlainPaths, 0, false, {kNoShape, kNoShape}, Expect::SlashJoin},
    // The selectors rglob("*") is given, as each walk starts.
    {Owner::RecursiveInstance, &InternedNames::successor, Kind::Own, "the recursive selector's successor", kEachWalk, 0, false, {kNoShape, kNoShape}, Expect::WildcardSuccessor},
    {Owner::WildcardInstance, &InternedNames::successor, Kind::Own, "the wildcard selector's successor", kEachWalk, 0, false, {kNoShape, kNoShape}, Expect::TerminatingSuccessor},
    {Owner::WildcardInstance, &InternedNames::dironly, Kind::Is, "the wildcard selector's dironly", kEachWalk, 0, false, {kNoShape, kNoShape}, Expect::False},
    {Owner::WildcardInstance, &InternedNames::match, Kind::Own, "the wildcard selector's match", kEachWalk, 0, false, {kNoShape, kNoShape}, Expect::MatchesAnything},
    // pathlib's functions the fast paths stand in for.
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

const std::size_t kRowCount = sizeof(kRows) / sizeof(*kRows);
// Each row takes one decline reason, numbered by its index, so the highest index must stay below
// kMaxRows. Equality is allowed because counting starts at 0: were the limit 4, four rows would
// use 0 to 3 and pass, and a fifth would stop the build. Without this test, a row added past the
// limit would get a number outside the range kept for rows, and that would show only at run time.
static_assert(sizeof(kRows) / sizeof(*kRows) <= guards::kMaxRows,
              "more rows than the decline reasons have room for");

// Walks the table from the start and returns a pointer into kRows itself, which stays valid for
// the whole process and is not the caller's to free. That address matters: reason_of subtracts
// kRows from it to get the index, so pass the row on by pointer or reference, since a copy would
// give a meaningless number. The argument must not be null, because strcmp reads it.
const Row* row_named(const char* qualname) {
    // The comparison is exact and uses the qualified name, as the attribute name alone is
    // ambiguous: _select_from stands in three rows, one for each selector class. The text names
    // the class given in the row, not its Owner, so "PurePath.relative_to" is found although its
    // owner is PosixPath, while "PosixPath.relative_to" is not. No version filter is needed,
    // because every row here leaves minor at 0 and so holds for the whole table. Were two rows to
    // share a name, the first would win.
    for (std::size_t i = 0; i < kRowCount; ++i)
        if (std::strcmp(kRows[i].qualname, qualname) == 0) return &kRows[i];
    // Null means that no row has this text, which a misspelt or since renamed row gives as well.
    // Test for it before the result reaches reason_of, which takes a reference.
    return nullptr;
}

// The inverse of the index that reason_of computes: 0 gives "pathlib.PurePath" and 1 gives
// "pathlib.os". The result is a string literal, so it may be kept without copying and must not be
// freed. Moving a row changes its number, so an index has meaning only with the table of the same
// build.
const char* row_name(std::size_t index) {
    // The index is unsigned, so one comparison covers both ends: kRowCount itself gives null, and
    // so does a negative number converted to size_t, which becomes huge.
    return index < kRowCount ? kRows[index].qualname : nullptr;
}

}  // namespace dv::contract

namespace dv::fast {

// Has the same name as the function in guards that it wraps, and adds the one thing that function
// is not given here: how to name a row.
void share_decline_log() {
    // The guards:: prefix is needed, because the bare name would find this very function and call
    // it without end. The call also has to come first, since the next line writes through
    // decline_log and needs it to point at a log by then.
    guards::share_decline_log();
    // Stores the function rather than any text, so a name is looked up when it is asked for. It
    // has to be the row_name of the table whose indices the guards record; one from another
    // version's table would put the wrong names to the same numbers.
    guards::decline_log->row_name = contract::row_name;
}

}  // namespace dv::fast

namespace dv::contract {}  // namespace dv::contract

#endif  // DV_PATHLIB_311
