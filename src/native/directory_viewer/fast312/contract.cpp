// The rows of 3.12's pathlib that the wing relies on (fast/contract.hpp says
// what a row is). 3.12's paths parse lazily from _raw_paths and compare by
// their case-normalised str; relative_to builds the parents of the other
// path and compares each (Sequence's mixins in collections.abc), and the
// result is parsed again when its parts are read: every function on that way
// is a row, known by its code's shape (tools/code_shapes.py), and so is every
// global, builtin and posixpath function they reach. A release whose code
// differs declines with that row's reason.
#include "common/capi/version_api.hpp"
#if DV_PATHLIB_312

#include <cstring>

#include "common/guards/decline_log.hpp"
#include "directory_viewer/fast/contract.hpp"
#include "directory_viewer/fast/fast.hpp"

namespace dv::contract {

// One row a line: tools/code_shapes.py and the tests read them from here.
// clang-format off
const Row kRows[] = {
    // What pathlib's functions read: module globals, builtins, os, sys and posixpath.
    {Owner::Pathlib, &InternedNames::PurePath, Kind::Is, "pathlib.PurePath", kPlainPaths, 0, false, {}, Expect::PurePath},
    {Owner::Pathlib, &InternedNames::os, Kind::Is, "pathlib.os", kPlainPaths, 0, false, {}, Expect::OsModule},
    {Owner::Pathlib, &InternedNames::sys, Kind::Is, "pathlib.sys", kPlainPaths, 0, false, {}, Expect::SysModule},
    {Owner::Pathlib, &InternedNames::ntpath, Kind::Is, "pathlib.ntpath", kPlainPaths, 0, false, {}, Expect::NtpathModule},
    {Owner::Pathlib, &InternedNames::_PathParents, Kind::Own, "pathlib._PathParents", kPlainPaths, 0, false, {}, Expect::ParentsLayout},
    {Owner::Pathlib, &InternedNames::_is_case_sensitive, Kind::Cached, "_is_case_sensitive", kPlainPaths, 0, false, {{"normcase", 42}}},
    {Owner::Pathlib, &InternedNames::_is_case_sensitive, Kind::Own, "_is_case_sensitive's cache", kPlainPaths, 0, false, {}, Expect::CaseSensitiveCache},
    {Owner::Builtins, &InternedNames::isinstance, Kind::Builtin, "builtins.isinstance", kPlainPaths, 0, false, {}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::len, Kind::Builtin, "builtins.len", kPlainPaths, 0, false, {}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::str, Kind::Is, "builtins.str", kPlainPaths, 0, false, {}, Expect::StrType},
    {Owner::Builtins, &InternedNames::type, Kind::Is, "builtins.type", kPlainPaths, 0, false, {}, Expect::TypeType},
    {Owner::Builtins, &InternedNames::object, Kind::Is, "builtins.object", kPlainPaths, 0, false, {}, Expect::ObjectType},
    {Owner::Builtins, &InternedNames::list, Kind::Is, "builtins.list", kPlainPaths, 0, false, {}, Expect::ListType},
    {Owner::Builtins, &InternedNames::enumerate, Kind::Is, "builtins.enumerate", kPlainPaths, 0, false, {}, Expect::EnumerateType},
    {Owner::Builtins, &InternedNames::super, Kind::Is, "builtins.super", kPlainPaths, 0, false, {}, Expect::SuperType},
    {Owner::Builtins, &InternedNames::slice, Kind::Is, "builtins.slice", kPlainPaths, 0, false, {}, Expect::SliceType},
    {Owner::Builtins, &InternedNames::bytes, Kind::Is, "builtins.bytes", kPlainPaths, 0, false, {}, Expect::BytesType},
    {Owner::Builtins, &InternedNames::map, Kind::Is, "builtins.map", kPlainPaths, 0, false, {}, Expect::MapType},
    {Owner::Builtins, &InternedNames::AttributeError, Kind::Is, "builtins.AttributeError", kPlainPaths, 0, false, {}, Expect::AttributeError},
    {Owner::Builtins, &InternedNames::ValueError, Kind::Is, "builtins.ValueError", kPlainPaths, 0, false, {}, Expect::ValueError},
    {Owner::Builtins, &InternedNames::IndexError, Kind::Is, "builtins.IndexError", kPlainPaths, 0, false, {}, Expect::IndexError},
    {Owner::Builtins, &InternedNames::OSError, Kind::Is, "builtins.OSError", kPlainPaths, 0, false, {}, Expect::OSError},
    {Owner::Builtins, &InternedNames::getattr, Kind::Builtin, "builtins.getattr", kPlainPaths, 0, false, {}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::hash, Kind::Builtin, "builtins.hash", kPlainPaths, 0, false, {}, Expect::BuiltinsModule},
    {Owner::Pathlib, &InternedNames::S_ISREG, Kind::Builtin, "pathlib.S_ISREG", kPlainPaths, 0, false, {}, Expect::StatModule},
    {Owner::Pathlib, &InternedNames::S_ISDIR, Kind::Builtin, "pathlib.S_ISDIR", kPlainPaths, 0, false, {}, Expect::StatModule},
    {Owner::Pathlib, &InternedNames::_IGNORED_ERRNOS, Kind::Own, "pathlib._IGNORED_ERRNOS", kPlainPaths, 0, false, {}, Expect::IgnoredErrnos},
    {Owner::Os, &InternedNames::stat, Kind::Builtin, "os.stat", kPlainPaths, 0, false, {}, Expect::PosixModule},
    {Owner::StatResult, &InternedNames::st_mode, Kind::Own, "os.stat_result.st_mode", kPlainPaths, 0, false, {}, Expect::StModeFirstField},
    {Owner::Os, &InternedNames::fspath, Kind::Builtin, "os.fspath", kPlainPaths, 0, false, {}, Expect::PosixModule},
    {Owner::Sys, &InternedNames::intern, Kind::Builtin, "sys.intern", kPlainPaths, 0, false, {}, Expect::SysFunctions},
    {Owner::Parser, &InternedNames::os, Kind::Is, "posixpath.os", kPlainPaths, 0, false, {}, Expect::OsModule},
    {Owner::Parser, &InternedNames::sep, Kind::Text, "posixpath.sep", kPlainPaths, 0, false, {}, Expect::Slash},
    {Owner::Parser, &InternedNames::altsep, Kind::Is, "posixpath.altsep", kPlainPaths, 0, false, {}, Expect::NoneValue},
    {Owner::Parser, &InternedNames::posixpath, Kind::Own, "posixpath's builtins", kPlainPaths, 0, false, {}, Expect::NoShadowedBuiltins},
    {Owner::PathParents, &InternedNames::_collections_abc, Kind::Own, "collections.abc's builtins", kPlainPaths, 0, false, {}, Expect::NoShadowedBuiltins},
    // The classes, their slots and their values.
    {Owner::PosixPath, &InternedNames::dunder_dict, Kind::Own, "PosixPath's layout", kPlainPaths, 0, false, {}, Expect::PlainLayout},
    {Owner::PosixPath, &InternedNames::_flavour, Kind::Is, "PurePosixPath._flavour", kPlainPaths, 0, false, {}, Expect::PosixpathModule},
    {Owner::PosixPath, &InternedNames::dunder_format, Kind::Is, "PosixPath.__format__", kPlainPaths, 0, false, {}, Expect::ObjectFormat},
    {Owner::PosixPath, &InternedNames::_raw_paths, Kind::Slot, "PurePath._raw_paths", kPlainPaths, 0, false, {}},
    {Owner::PosixPath, &InternedNames::_drv, Kind::Slot, "PurePath._drv", kPlainPaths, 0, false, {}},
    {Owner::PosixPath, &InternedNames::_root, Kind::Slot, "PurePath._root", kPlainPaths, 0, false, {}},
    {Owner::PosixPath, &InternedNames::_tail_cached, Kind::Slot, "PurePath._tail_cached", kPlainPaths, 0, false, {}},
    {Owner::PosixPath, &InternedNames::_str, Kind::Slot, "PurePath._str", kPlainPaths, 0, false, {}},
    {Owner::PosixPath, &InternedNames::_str_normcase_cached, Kind::Slot, "PurePath._str_normcase_cached", kPlainPaths, 0, false, {}},
    {Owner::PosixPath, &InternedNames::_parts_normcase_cached, Kind::Slot, "PurePath._parts_normcase_cached", kPlainPaths, 0, false, {}},
    {Owner::PosixPath, &InternedNames::_hash, Kind::Slot, "PurePath._hash", kPlainPaths, 0, false, {}},
    {Owner::PosixPath, &InternedNames::stat, Kind::Own, "Path.stat's keyword defaults", kPlainPaths, 0, false, {}, Expect::FollowSymlinksTrue},
    {Owner::PosixPath, &InternedNames::relative_to, Kind::Own, "PurePath.relative_to's keyword defaults", kPlainPaths, 0, false, {}, Expect::WalkUpFalse},
    // pathlib's functions the short cuts stand in for, and those they reach.
    {Owner::PosixPath, &InternedNames::dunder_new, Kind::Function, "Path.__new__", kPlainPaths, 0, false, {{"Path,os,name,WindowsPath,PosixPath,object,__new__", 122}}},
    {Owner::PosixPath, &InternedNames::dunder_init, Kind::Function, "Path.__init__", kPlainPaths, 0, false, {{"warnings,_deprecated,super,__init__", 86}}},
    {Owner::PurePosixPath, &InternedNames::dunder_init, Kind::Function, "PurePath.__init__", kPlainPaths, 0, false, {{"isinstance,PurePath,_flavour,ntpath,posixpath,extend,_raw_paths,os,fspath,TypeError,str,type,__name__,append", 476}}},
    {Owner::PosixPath, &InternedNames::with_segments, Kind::Function, "PurePath.with_segments", kPlainPaths, 0, false, {{"type", 30}}},
    {Owner::PosixPath, &InternedNames::_parse_path, Kind::ClassMethod, "PurePath._parse_path", kPlainPaths, 0, false, {{"_flavour,sep,altsep,replace,splitroot,startswith,endswith,split,len,sys,intern,str", 546}}},
    {Owner::PosixPath, &InternedNames::_load_parts, Kind::Function, "PurePath._load_parts", kPlainPaths, 0, false, {{"_raw_paths,len,_flavour,join,_parse_path,_drv,_root,_tail_cached", 236}}},
    {Owner::PosixPath, &InternedNames::_from_parsed_parts, Kind::Function, "PurePath._from_parsed_parts", kPlainPaths, 0, false, {{"_format_parsed_parts,with_segments,_str,_drv,_root,_tail_cached", 142}}},
    {Owner::PosixPath, &InternedNames::_format_parsed_parts, Kind::ClassMethod, "PurePath._format_parsed_parts", kPlainPaths, 0, false, {{"_flavour,sep,join,splitdrive", 252}}},
    {Owner::PosixPath, &InternedNames::dunder_str, Kind::Function, "PurePath.__str__", kPlainPaths, 0, false, {{"_str,AttributeError,_format_parsed_parts,drive,root,_tail", 198}}},
    {Owner::PosixPath, &InternedNames::_str_normcase, Kind::Property, "PurePath._str_normcase", kPlainPaths, 0, false, {{"_str_normcase_cached,AttributeError,_is_case_sensitive,_flavour,str,lower", 218}}},
    {Owner::PosixPath, &InternedNames::dunder_eq, Kind::Function, "PurePath.__eq__", kPlainPaths, 0, false, {{"isinstance,PurePath,NotImplemented,_str_normcase,_flavour", 148}}},
    {Owner::PosixPath, &InternedNames::drive, Kind::Property, "PurePath.drive", kPlainPaths, 0, false, {{"_drv,AttributeError,_load_parts", 114}}},
    {Owner::PosixPath, &InternedNames::root, Kind::Property, "PurePath.root", kPlainPaths, 0, false, {{"_root,AttributeError,_load_parts", 114}}},
    {Owner::PosixPath, &InternedNames::_tail, Kind::Property, "PurePath._tail", kPlainPaths, 0, false, {{"_tail_cached,AttributeError,_load_parts", 114}}},
    {Owner::PosixPath, &InternedNames::relative_to, Kind::Function, "PurePath.relative_to", kPlainPaths, 0, true, {{"warnings,_deprecated,with_segments,enumerate,list,parents,is_relative_to,ValueError,str,name,_tail,len", 550}}},
    {Owner::PosixPath, &InternedNames::is_relative_to, Kind::Function, "PurePath.is_relative_to", kPlainPaths, 0, false, {{"warnings,_deprecated,with_segments,parents", 138}}},
    {Owner::PosixPath, &InternedNames::parents, Kind::Property, "PurePath.parents", kPlainPaths, 0, false, {{"_PathParents", 24}}},
    {Owner::PosixPath, &InternedNames::dunder_fspath, Kind::Function, "PurePath.__fspath__", kPlainPaths, 0, false, {{"str", 24}}},
    {Owner::PosixPath, &InternedNames::dunder_hash, Kind::Function, "PurePath.__hash__", kPlainPaths, 0, false, {{"_hash,AttributeError,hash,_str_normcase", 134}}},
    {Owner::PosixPath, &InternedNames::dunder_lt, Kind::Function, "PurePath.__lt__", kPlainPaths, 0, false, {{"isinstance,PurePath,_flavour,NotImplemented,_parts_normcase", 144}}},
    {Owner::PosixPath, &InternedNames::_parts_normcase, Kind::Property, "PurePath._parts_normcase", kPlainPaths, 0, false, {{"_parts_normcase_cached,AttributeError,_str_normcase,split,_flavour,sep", 186}}},
    {Owner::PosixPath, &InternedNames::parent, Kind::Property, "PurePath.parent", kPlainPaths, 0, false, {{"drive,root,_tail,_from_parsed_parts", 126}}},
    {Owner::PosixPath, &InternedNames::name, Kind::Property, "PurePath.name", kPlainPaths, 0, false, {{"_tail", 42}}},
    {Owner::PosixPath, &InternedNames::stat, Kind::Function, "Path.stat", kPlainPaths, 0, true, {{"os,stat", 48}}},
    {Owner::PosixPath, &InternedNames::is_file, Kind::Function, "Path.is_file", kPlainPaths, 0, false, {{"S_ISREG,stat,st_mode,OSError,_ignore_error,ValueError", 162}}},
    {Owner::PosixPath, &InternedNames::is_dir, Kind::Function, "Path.is_dir", kPlainPaths, 0, false, {{"S_ISDIR,stat,st_mode,OSError,_ignore_error,ValueError", 162}}},
    {Owner::Pathlib, &InternedNames::_ignore_error, Kind::Function, "_ignore_error", kPlainPaths, 0, false, {{"getattr,_IGNORED_ERRNOS,_IGNORED_WINERRORS", 82}}},
    {Owner::PathParents, &InternedNames::dunder_init, Kind::Function, "_PathParents.__init__", kPlainPaths, 0, false, {{"_path,drive,_drv,root,_root,_tail", 120}}},
    {Owner::PathParents, &InternedNames::dunder_len, Kind::Function, "_PathParents.__len__", kPlainPaths, 0, false, {{"len,_tail", 44}}},
    {Owner::PathParents, &InternedNames::dunder_getitem, Kind::Function, "_PathParents.__getitem__", kPlainPaths, 0, false, {{"isinstance,slice,tuple,range,indices,len,IndexError,_path,_from_parsed_parts,_drv,_root,_tail", 386}}},
    {Owner::PathParents, &InternedNames::dunder_iter, Kind::Function, "Sequence.__iter__", kPlainPaths, 0, false, {{"IndexError", 78}}},
    {Owner::PathParents, &InternedNames::dunder_contains, Kind::Function, "Sequence.__contains__", kPlainPaths, 0, false, {{"", 40}}},
    {Owner::Parser, &InternedNames::_get_sep, Kind::Function, "posixpath._get_sep", kPlainPaths, 0, false, {{"isinstance,bytes", 38}}},
    {Owner::Parser, &InternedNames::join, Kind::Function, "posixpath.join", kPlainPaths, 0, false, {{"os,fspath,_get_sep,map,startswith,endswith,TypeError,AttributeError,BytesWarning,genericpath,_check_arg_types", 362}}},
    {Owner::Parser, &InternedNames::splitroot, Kind::Function, "posixpath.splitroot", kPlainPaths, 0, false, {{"os,fspath,isinstance,bytes", 190}}},
    {Owner::Parser, &InternedNames::splitdrive, Kind::Function, "posixpath.splitdrive", kPlainPaths, 0, false, {{"os,fspath", 58}}},
};
// clang-format on

const std::size_t kRowCount = sizeof(kRows) / sizeof(*kRows);
// The table's length comes from its initialiser, 85 rows here, so adding a row changes kRowCount
// with no number to edit. What has to be kept by hand is the room on the other side: the decline
// reasons have space for guards::kMaxRows rows, and a table that outgrows it stops the build here
// instead of yielding a row with no reason of its own. Raise that limit together with the table. A
// row put in the middle also shifts the index of each row after it, so an index means something
// only with the table it was taken from.
static_assert(sizeof(kRows) / sizeof(*kRows) <= guards::kMaxRows,
              "more rows than the decline reasons have room for");

// Finds a row by the whole text of its qualname, not by the attribute's name, because one
// attribute can have several rows: `stat` on PosixPath has "Path.stat's keyword defaults" at index
// 47 and "Path.stat" at index 72. Asked for "Path.stat", the scan passes index 47, where the text
// goes on after the common beginning, and returns the row at 72. The qualnames in this table are
// all different, so the first match is the sole one; a new row needs a qualname of its own, or the
// later of the two could not be reached. qualname must not be null, as strcmp reads it.
const Row* row_named(const char* qualname) {
    // The table has no closing sentinel, so kRowCount is what ends the scan. The cost is one
    // string comparison for each row passed, up to 85 for a name that is not here.
    for (std::size_t i = 0; i < kRowCount; ++i)
        if (std::strcmp(kRows[i].qualname, qualname) == 0) return &kRows[i];
    // Null says that this release's table has no such row, and no Python exception is set. A name
    // without its prefix ends here too: "relative_to" matches nothing, while
    // "PurePath.relative_to" does. The caller has to test for null before reading the row. A
    // pointer that is returned points into the constant table, so it stays valid for as long as
    // the table does and is not to be freed.
    return nullptr;
}

// The way back from an index to the text row_named() looks for: for an index i below kRowCount,
// row_named(row_name(i)) gives &kRows[i], as long as the qualnames stay distinct. Its plain
// signature, a number in and a C string out, is what lets share_decline_log() hand it over as a
// function pointer. It touches no Python object and sets no exception.
const char* row_name(std::size_t index) {
    // The bound is tested before the table is read, so an index past the end gives null and not a
    // stray read: 0 gives "pathlib.PurePath", 84 gives "posixpath.splitdrive" and 85 gives null.
    // The index is unsigned, so a negative number converted to it becomes very large and gives
    // null as well. The text is a string literal, which the caller neither copies for safekeeping
    // nor frees.
    return index < kRowCount ? kRows[index].qualname : nullptr;
}

}  // namespace dv::contract

namespace dv::fast {

// Joins the general decline log to this release's rows: the guards' own function is called first,
// then the log is given the means to turn a row's index into its qualname. The log thus needs no
// knowledge of the table, and another table can supply its own row_name in the same way.
void share_decline_log() {
    // The qualification is needed: inside dv::fast the bare name would find this very function,
    // and the call would recurse without end. It also has to stay ahead of the next line, which
    // writes through guards::decline_log without testing it for null.
    guards::share_decline_log();
    // What is stored is the function and not a copy of the names, so each lookup reads kRows
    // itself and a changed table needs no second list kept in step. Storing it again writes the
    // same pointer, so repeating this assignment does no harm. Whoever calls through it must be
    // ready for null, the answer for an index outside the table.
    guards::decline_log->row_name = contract::row_name;
}

}  // namespace dv::fast

#endif  // DV_PATHLIB_312
