// The rows of 3.13's and 3.14's pathlib that the wing relies on
// (fast/contract.hpp says what a row is). Both versions' pathlib are one
// design with different code: a function's row gives its code's shape on
// each version (Shape::minor), derived by tools/code_shapes.py, and a release
// whose code differs declines with that row's reason.
#include "common/capi/version_api.hpp"
#if DV_PATHLIB_313

#include <cstring>

#include "common/guards/decline_log.hpp"
#include "directory_viewer/fast/contract.hpp"
#include "directory_viewer/fast/fast.hpp"

namespace dv::contract {
namespace {

// Filler for the shape slots of a row that has no code to compare: a null name list and a zero
// number, with the third field left to its default. A row such as "PurePath._str" is a slot, so
// all three of its places hold this value, while "Path.__init__" gives one real shape for 13 and
// fills the other two. Rows that write {} or stop after their last shape leave the remaining
// places to the language's empty initialisation instead. Since the name list here is a null
// pointer, code that walks a row's shapes must test it before reading it as text.
constexpr Shape kNoShape{nullptr, 0};

}  // namespace

// One row a line: tools/code_shapes.py and the tests read them from here.
// clang-format off
const Row kRows[] = {
    // pathlib's functions the short cuts stand in for, and those they reach.
    {Owner::PosixPath, &InternedNames::dunder_str, Kind::Function, "PurePath.__str__", kPlainPaths, 0, false, {{"_str,AttributeError,_format_parsed_parts,drive,root,_tail", 210, 13}, {"_str,AttributeError,_format_parsed_parts,drive,root,_tail", 214, 14}}},
    {Owner::PosixPath, &InternedNames::dunder_fspath, Kind::Function, "PurePath.__fspath__", kPlainPaths, 0, false, {{"str", 24, 13}, {"str", 24, 14}}},
    {Owner::PosixPath, &InternedNames::relative_to, Kind::Function, "PurePath.relative_to", kPlainPaths, 0, true, {{"warnings,warn,DeprecationWarning,with_segments,isinstance,PurePath,enumerate,chain,parents,ValueError,str,name,_tail,len,_from_parsed_parts", 676, 13}, {"hasattr,with_segments,enumerate,chain,parents,ValueError,str,name,_tail,len,_from_parsed_parts", 584, 14}}},
    {Owner::PosixPath, &InternedNames::_format_parsed_parts, Kind::ClassMethod, "PurePath._format_parsed_parts", kPlainPaths, 0, false, {{"parser,sep,join,splitdrive", 290, 13}, {"parser,sep,join,splitdrive", 338, 14}}},
    {Owner::PosixPath, &InternedNames::_from_parsed_parts, Kind::Function, "PurePath._from_parsed_parts", kPlainPaths, 0, false, {{"_from_parsed_string,_format_parsed_parts,_drv,_root,_tail_cached", 108, 13}, {"_from_parsed_string,_format_parsed_parts,_drv,_root,_tail_cached", 108, 14}}},
    {Owner::PosixPath, &InternedNames::_from_parsed_string, Kind::Function, "PurePath._from_parsed_string", kPlainPaths | kWalk, 0, false, {{"with_segments,_str", 72, 13}, {"with_segments,_str", 74, 14}}},
    {Owner::PosixPath, &InternedNames::_parse_path, Kind::ClassMethod, "PurePath._parse_path", kPlainPaths, 0, false, {{"parser,sep,altsep,replace,splitroot,startswith,endswith,split,len,sys,intern,str", 618, 13}, {"parser,sep,altsep,replace,splitroot,startswith,endswith,split,len", 586, 14}}},
    {Owner::PosixPath, &InternedNames::_raw_path, Kind::Property, "PurePath._raw_path", kPlainPaths, 0, false, {{"_raw_paths,len,parser,join", 162, 13}, {"_raw_paths,len,parser,join", 148, 14}}},
    {Owner::PosixPath, &InternedNames::drive, Kind::Property, "PurePath.drive", kPlainPaths, 0, false, {{"_drv,AttributeError,_parse_path,_raw_path,_root,_tail_cached", 176, 13}, {"_drv,AttributeError,_parse_path,_raw_path,_root,_tail_cached", 178, 14}}},
    {Owner::PosixPath, &InternedNames::root, Kind::Property, "PurePath.root", kPlainPaths, 0, false, {{"_root,AttributeError,_parse_path,_raw_path,_drv,_tail_cached", 176, 13}, {"_root,AttributeError,_parse_path,_raw_path,_drv,_tail_cached", 178, 14}}},
    {Owner::PosixPath, &InternedNames::_tail, Kind::Property, "PurePath._tail", kPlainPaths, 0, false, {{"_tail_cached,AttributeError,_parse_path,_raw_path,_drv,_root", 176, 13}, {"_tail_cached,AttributeError,_parse_path,_raw_path,_drv,_root", 178, 14}}},
    {Owner::PosixPath, &InternedNames::name, Kind::Property, "PurePath.name", kPlainPaths, 0, false, {{"_tail", 52, 13}, {"_tail", 64, 14}}},
    {Owner::PosixPath, &InternedNames::parts, Kind::Property, "PurePath.parts", kPlainPaths, 0, false, {{"drive,root,tuple,_tail", 208, 13}, {"drive,root,tuple,_tail", 228, 14}}},
    {Owner::PosixPath, &InternedNames::parent, Kind::Property, "PurePath.parent", kPlainPaths, 0, false, {{"drive,root,_tail,_from_parsed_parts", 134, 13}, {"drive,root,_tail,_from_parsed_parts", 136, 14}}},
    {Owner::PosixPath, &InternedNames::parents, Kind::Property, "PurePath.parents", kPlainPaths, 0, false, {{"_PathParents", 24, 13}, {"_PathParents", 24, 14}}},
    {Owner::PosixPath, &InternedNames::dunder_eq, Kind::Function, "PurePath.__eq__", kPlainPaths, 0, false, {{"isinstance,PurePath,NotImplemented,_str_normcase,parser", 168, 13}, {"isinstance,PurePath,NotImplemented,_str_normcase,parser", 172, 14}}},
    {Owner::PosixPath, &InternedNames::_str_normcase, Kind::Property, "PurePath._str_normcase", kPlainPaths, 0, false, {{"_str_normcase_cached,AttributeError,parser,posixpath,str,lower", 216, 13}, {"_str_normcase_cached,AttributeError,parser,posixpath,str,lower", 220, 14}}},
    {Owner::PosixPath, &InternedNames::dunder_hash, Kind::Function, "PurePath.__hash__", kPlainPaths, 0, false, {{"_hash,AttributeError,hash,_str_normcase", 136, 13}, {"_hash,AttributeError,hash,_str_normcase", 138, 14}}},
    {Owner::PosixPath, &InternedNames::dunder_lt, Kind::Function, "PurePath.__lt__", kPlainPaths, 0, false, {{"isinstance,PurePath,parser,NotImplemented,_parts_normcase", 156, 13}, {"isinstance,PurePath,parser,NotImplemented,_parts_normcase", 160, 14}}},
    {Owner::PosixPath, &InternedNames::_parts_normcase, Kind::Property, "PurePath._parts_normcase", kPlainPaths, 0, false, {{"_parts_normcase_cached,AttributeError,_str_normcase,split,parser,sep", 188, 13}, {"_parts_normcase_cached,AttributeError,_str_normcase,split,parser,sep", 190, 14}}},
    {Owner::PosixPath, &InternedNames::with_segments, Kind::Function, "PurePath.with_segments", kPlainPaths | kWalk, 0, false, {{"type", 30, 13}, {"type", 32, 14}}},
    // The walk: what rglob's generator and map run for each path (fast313/walk_guards.*).
    {Owner::PosixPath, &InternedNames::dunder_mro, Kind::Own, "PosixPath's bases", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::PathBases313},
    {Owner::PurePathOwn, &InternedNames::_raw_paths, Kind::Slot, "PurePath._raw_paths", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}},
    {Owner::PurePathOwn, &InternedNames::_str, Kind::Slot, "PurePath._str", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}},
    {Owner::PosixPath, &InternedNames::dunder_new, Kind::StaticMethod, "Path.__new__", kWalk, 0, false, {{"Path,os,name,WindowsPath,PosixPath,object,__new__", 126, 13}, {"Path,os,name,WindowsPath,PosixPath,object,__new__", 130, 14}, kNoShape}},
    {Owner::PosixPath, &InternedNames::dunder_init, Kind::Function, "Path.__init__", kWalk, 0, false, {{"warnings,_deprecated,super,__init__", 94, 13}, kNoShape, kNoShape}, Expect::None, 13},
    {Owner::PosixPath, &InternedNames::dunder_init, Kind::Own, "Path's super().__init__", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::SuperInit, 13},
    {Owner::PurePathOwn, &InternedNames::dunder_init, Kind::Function, "PurePath.__init__", kPlainPaths | kWalk, 0, false, {{"isinstance,PurePath,parser,ntpath,posixpath,extend,_raw_paths,os,fspath,TypeError,str,type,__name__,append", 512, 13}, {"isinstance,PurePath,parser,append,as_posix,extend,_raw_paths,os,fspath,TypeError,str,type,__name__", 490, 14}, kNoShape}},
    {Owner::Pathlib, &InternedNames::Path, Kind::Is, "pathlib.Path", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::PathClass},
    {Owner::Pathlib, &InternedNames::PosixPath, Kind::Is, "pathlib.PosixPath", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::PosixPathClass},
    {Owner::Pathlib, &InternedNames::PurePath, Kind::Is, "pathlib.PurePath", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::PurePath},
    {Owner::Pathlib, &InternedNames::os, Kind::Is, "pathlib.os", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::OsModule},
    {Owner::Os, &InternedNames::fspath, Kind::Builtin, "os.fspath", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::PosixModule},
    {Owner::Os, &InternedNames::name, Kind::Text, "os.name", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::Posix},
    {Owner::Builtins, &InternedNames::isinstance, Kind::Builtin, "builtins.isinstance", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::len, Kind::Builtin, "builtins.len", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::object, Kind::Is, "builtins.object", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::ObjectType},
    {Owner::Builtins, &InternedNames::type, Kind::Is, "builtins.type", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::TypeType},
    {Owner::Builtins, &InternedNames::str, Kind::Is, "builtins.str", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::StrType},
    {Owner::Builtins, &InternedNames::list, Kind::Is, "builtins.list", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::ListType},
    {Owner::Builtins, &InternedNames::OSError, Kind::Is, "builtins.OSError", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::OSError},
    {Owner::Builtins, &InternedNames::TypeError, Kind::Is, "builtins.TypeError", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::TypeError},
    {Owner::Builtins, &InternedNames::super, Kind::Is, "builtins.super", kPlainPaths | kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::SuperType, 13},
    {Owner::Globber, &InternedNames::scandir, Kind::Own, "_StringGlobber.scandir is os.scandir", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::StaticScandir, 13},
    {Owner::Globber, &InternedNames::parse_entry, Kind::Own, "_StringGlobber.parse_entry", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::PathGetter, 13},
    {Owner::Globber, &InternedNames::add_slash, Kind::StaticMethod, "_StringGlobber.add_slash", kWalk, 0, false, {{"", 48, 13}, kNoShape, kNoShape}, Expect::None, 13},
    {Owner::Globber, &InternedNames::scandir, Kind::StaticMethod, "_StringGlobber.scandir", kWalk, 0, false, {{"os,scandir,list", 158, 14}, kNoShape, kNoShape}, Expect::None, 14},
    {Owner::Globber, &InternedNames::concat_path, Kind::Own, "_StringGlobber.concat_path", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::OperatorAdd, 14},
    {Owner::Glob, &InternedNames::os, Kind::Is, "glob.os", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::OsModule, 14},
    {Owner::Os, &InternedNames::scandir, Kind::Builtin, "os.scandir", kWalk, 0, false, {kNoShape, kNoShape, kNoShape}, Expect::PosixModule, 14},
    {Owner::Glob, &InternedNames::select_recursive, Kind::Code, "_Globber.recursive_selector.<locals>.select_recursive", kWalk, 0, false, {{"add_slash,len,str", 252, 13}, kNoShape, kNoShape}, Expect::None, 13},
    {Owner::Glob, &InternedNames::select_recursive_step, Kind::Code, "_Globber.recursive_selector.<locals>.select_recursive_step", kWalk, 0, false, {{"pop,scandir,list,is_dir,OSError,parse_entry,str,append", 516, 13}, kNoShape, kNoShape}, Expect::None, 13},
    {Owner::Glob, &InternedNames::select_wildcard, Kind::Code, "_Globber.wildcard_selector.<locals>.select_wildcard", kWalk, 0, false, {{"scandir,list,name,is_dir,OSError,parse_entry", 422, 13}, kNoShape, kNoShape}, Expect::None, 13},
    {Owner::Glob, &InternedNames::select_recursive, Kind::Code, "_GlobberBase.recursive_selector.<locals>.select_recursive", kWalk, 0, false, {{"len,str", 210, 14}, kNoShape, kNoShape}, Expect::None, 14},
    {Owner::Glob, &InternedNames::select_recursive_step, Kind::Code, "_GlobberBase.recursive_selector.<locals>.select_recursive_step", kWalk, 0, false, {{"pop,scandir,is_dir,OSError,str,concat_path,sep,append", 522, 14}, kNoShape, kNoShape}, Expect::None, 14},
    {Owner::Glob, &InternedNames::select_wildcard, Kind::Code, "_GlobberBase.wildcard_selector.<locals>.select_wildcard", kWalk, 0, false, {{"scandir,is_dir,OSError,concat_path,sep", 364, 14}, kNoShape, kNoShape}, Expect::None, 14},
    {Owner::Glob, &InternedNames::genexpr, Kind::Code, "_StringGlobber.scandir.<locals>.<genexpr>", kWalk, 0, false, {{"name,path", 82, 14}, kNoShape, kNoShape}, Expect::None, 14},
    // The plain paths' own rows (fast313/plain_paths.cpp).
    {Owner::Pathlib, &InternedNames::posixpath, Kind::Is, "pathlib.posixpath", kPlainPaths, 0, false, {}, Expect::PosixpathModule},
    {Owner::Pathlib, &InternedNames::_PathParents, Kind::Is, "pathlib._PathParents", kPlainPaths, 0, false, {}, Expect::PathParentsType},
    {Owner::Pathlib, &InternedNames::chain, Kind::Is, "pathlib.chain", kPlainPaths, 0, false, {}, Expect::ChainType},
    {Owner::Pathlib, &InternedNames::sys, Kind::Is, "pathlib.sys", kPlainPaths, 0, false, {}, Expect::SysModule, 13},
    {Owner::Builtins, &InternedNames::hash, Kind::Builtin, "builtins.hash", kPlainPaths, 0, false, {}, Expect::BuiltinsModule},
    {Owner::Builtins, &InternedNames::hasattr, Kind::Builtin, "builtins.hasattr", kPlainPaths, 0, false, {}, Expect::BuiltinsModule, 14},
    {Owner::Builtins, &InternedNames::enumerate, Kind::Is, "builtins.enumerate", kPlainPaths, 0, false, {}, Expect::EnumerateType},
    {Owner::Builtins, &InternedNames::bytes, Kind::Is, "builtins.bytes", kPlainPaths, 0, false, {}, Expect::BytesType},
    {Owner::Builtins, &InternedNames::slice, Kind::Is, "builtins.slice", kPlainPaths, 0, false, {}, Expect::SliceType},
    {Owner::Builtins, &InternedNames::AttributeError, Kind::Is, "builtins.AttributeError", kPlainPaths, 0, false, {}, Expect::AttributeError},
    {Owner::Builtins, &InternedNames::IndexError, Kind::Is, "builtins.IndexError", kPlainPaths, 0, false, {}, Expect::IndexError},
    {Owner::Sys, &InternedNames::intern, Kind::Builtin, "sys.intern", kPlainPaths, 0, false, {}, Expect::SysFunctions, 13},
    {Owner::Parser, &InternedNames::os, Kind::Is, "posixpath.os", kPlainPaths, 0, false, {}, Expect::OsModule},
    {Owner::Parser, &InternedNames::sep, Kind::Text, "posixpath.sep", kPlainPaths, 0, false, {}, Expect::Slash},
    {Owner::Parser, &InternedNames::altsep, Kind::Is, "posixpath.altsep", kPlainPaths, 0, false, {}, Expect::NoneValue},
    {Owner::Parser, &InternedNames::splitroot, Kind::Own, "posixpath.splitroot", kPlainPaths, 0, false, {}, Expect::PosixSplitroot},
    {Owner::PosixPath, &InternedNames::dunder_dict, Kind::Own, "PosixPath's layout", kPlainPaths, 0, false, {}, Expect::PlainLayout},
    {Owner::PathParents, &InternedNames::dunder_mro, Kind::Own, "_PathParents' layout", kPlainPaths, 0, false, {}, Expect::PathParentsLayout},
    {Owner::PosixPath, &InternedNames::parser, Kind::Is, "PurePosixPath.parser", kPlainPaths, 0, false, {}, Expect::PosixpathModule},
    {Owner::PosixPath, &InternedNames::_drv, Kind::Slot, "PurePath._drv", kPlainPaths, 0, false, {}, Expect::None},
    {Owner::PosixPath, &InternedNames::_root, Kind::Slot, "PurePath._root", kPlainPaths, 0, false, {}, Expect::None},
    {Owner::PosixPath, &InternedNames::_tail_cached, Kind::Slot, "PurePath._tail_cached", kPlainPaths, 0, false, {}, Expect::None},
    {Owner::PosixPath, &InternedNames::_str_normcase_cached, Kind::Slot, "PurePath._str_normcase_cached", kPlainPaths, 0, false, {}, Expect::None},
    {Owner::PosixPath, &InternedNames::_parts_normcase_cached, Kind::Slot, "PurePath._parts_normcase_cached", kPlainPaths, 0, false, {}, Expect::None},
    {Owner::PosixPath, &InternedNames::_hash, Kind::Slot, "PurePath._hash", kPlainPaths, 0, false, {}, Expect::None},
    {Owner::Parser, &InternedNames::join, Kind::Function, "posixpath.join", kPlainPaths, 0, false, {{"os,fspath,_get_sep,startswith,endswith,TypeError,AttributeError,BytesWarning,genericpath,_check_arg_types", 376, 13}, {"os,fspath,_get_sep,startswith,endswith,TypeError,AttributeError,BytesWarning,genericpath,_check_arg_types", 410, 14}}},
    {Owner::Parser, &InternedNames::_get_sep, Kind::Function, "posixpath._get_sep", kPlainPaths, 0, false, {{"isinstance,bytes", 48, 13}, {"isinstance,bytes", 54, 14}}},
    {Owner::Parser, &InternedNames::splitdrive, Kind::Function, "posixpath.splitdrive", kPlainPaths, 0, false, {{"os,fspath", 60, 13}, {"os,fspath", 68, 14}}},
    {Owner::PosixPath, &InternedNames::dunder_new, Kind::StaticMethod, "PosixPath.__new__", kPlainPaths, 0, false, {{"Path,os,name,WindowsPath,PosixPath,object,__new__", 126, 13}, {"Path,os,name,WindowsPath,PosixPath,object,__new__", 130, 14}}},
    {Owner::PosixPath, &InternedNames::dunder_init, Kind::Function, "PosixPath.__init__", kPlainPaths, 0, false, {{"warnings,_deprecated,super,__init__", 94, 13}, {"isinstance,PurePath,parser,append,as_posix,extend,_raw_paths,os,fspath,TypeError,str,type,__name__", 490, 14}}, Expect::SuperCell},
    {Owner::PathParents, &InternedNames::dunder_init, Kind::Function, "_PathParents.__init__", kPlainPaths, 0, false, {{"_path,drive,_drv,root,_root,_tail", 118, 13}, {"_path,drive,_drv,root,_root,_tail", 120, 14}}},
    {Owner::PathParents, &InternedNames::dunder_len, Kind::Function, "_PathParents.__len__", kPlainPaths, 0, false, {{"len,_tail", 44, 13}, {"len,_tail", 44, 14}}},
    {Owner::PathParents, &InternedNames::dunder_getitem, Kind::Function, "_PathParents.__getitem__", kPlainPaths, 0, false, {{"isinstance,slice,tuple,range,indices,len,IndexError,_path,_from_parsed_parts,_drv,_root,_tail", 404, 13}, {"isinstance,slice,tuple,range,indices,len,IndexError,_path,_from_parsed_parts,_drv,_root,_tail", 550, 14}}},
    {Owner::PathParents, &InternedNames::dunder_contains, Kind::Function, "_PathParents.__contains__", kPlainPaths, 0, false, {{"", 44, 13}, {"", 52, 14}}},
    {Owner::PathParents, &InternedNames::dunder_iter, Kind::Function, "_PathParents.__iter__", kPlainPaths, 0, false, {{"IndexError", 80, 13}, {"IndexError", 100, 14}}},
    {Owner::PosixPath, &InternedNames::is_file, Kind::Function, "Path.is_file", kPlainPaths, 0, true, {{"S_ISREG,stat,st_mode,OSError,_ignore_error,ValueError", 174, 13}, {"os,path,isfile,S_ISREG,stat,st_mode,OSError,ValueError", 204, 14}}},
    {Owner::PosixPath, &InternedNames::is_dir, Kind::Function, "Path.is_dir", kPlainPaths, 0, true, {{"S_ISDIR,stat,st_mode,OSError,_ignore_error,ValueError", 174, 13}, {"os,path,isdir,S_ISDIR,stat,st_mode,OSError,ValueError", 204, 14}}},
    {Owner::PosixPath, &InternedNames::is_file, Kind::Own, "Path.is_file's keyword defaults", kPlainPaths, 0, false, {}, Expect::FollowSymlinksTrue},
    {Owner::PosixPath, &InternedNames::is_dir, Kind::Own, "Path.is_dir's keyword defaults", kPlainPaths, 0, false, {}, Expect::FollowSymlinksTrue},
    {Owner::PosixPath, &InternedNames::stat, Kind::Function, "Path.stat", kPlainPaths, 0, true, {{"os,stat", 42, 13}}, Expect::None, 13},
    {Owner::PathlibAbc, &InternedNames::_ignore_error, Kind::Function, "pathlib._abc._ignore_error", kPlainPaths, 0, false, {{"getattr,_IGNORED_ERRNOS,_IGNORED_WINERRORS", 96, 13}}, Expect::None, 13},
    {Owner::PathlibAbc, &InternedNames::_IGNORED_ERRNOS, Kind::Own, "pathlib._abc._IGNORED_ERRNOS", kPlainPaths, 0, false, {}, Expect::IgnoredErrnos, 13},
    {Owner::PathlibAbc, &InternedNames::S_ISREG, Kind::Builtin, "pathlib._abc.S_ISREG", kPlainPaths, 0, false, {}, Expect::StatModule, 13},
    {Owner::PathlibAbc, &InternedNames::S_ISDIR, Kind::Builtin, "pathlib._abc.S_ISDIR", kPlainPaths, 0, false, {}, Expect::StatModule, 13},
    {Owner::Builtins, &InternedNames::getattr, Kind::Builtin, "builtins.getattr", kPlainPaths, 0, false, {}, Expect::BuiltinsModule, 13},
    {Owner::Builtins, &InternedNames::ValueError, Kind::Is, "builtins.ValueError", kPlainPaths, 0, false, {}, Expect::ValueError},
    {Owner::Os, &InternedNames::stat, Kind::Builtin, "os.stat", kPlainPaths, 0, false, {}, Expect::PosixModule},
    {Owner::StatResult, &InternedNames::st_mode, Kind::Own, "os.stat_result.st_mode", kPlainPaths, 0, false, {}, Expect::StModeFirstField},
    {Owner::Os, &InternedNames::path, Kind::Is, "os.path", kPlainPaths, 0, false, {}, Expect::PosixpathModule, 14},
    {Owner::Parser, &InternedNames::isfile, Kind::Function, "posixpath.isfile", kPlainPaths, 0, false, {{"os,stat,OSError,ValueError,S_ISREG,st_mode", 160, 14}}, Expect::None, 14},
    {Owner::Parser, &InternedNames::isdir, Kind::Function, "posixpath.isdir", kPlainPaths, 0, false, {{"os,stat,OSError,ValueError,S_ISDIR,st_mode", 160, 14}}, Expect::None, 14},
    {Owner::GenericPath, &InternedNames::os, Kind::Is, "genericpath.os", kPlainPaths, 0, false, {}, Expect::OsModule, 14},
    {Owner::GenericPath, &InternedNames::stat, Kind::Is, "genericpath.stat", kPlainPaths, 0, false, {}, Expect::StatModuleObject, 14},
    {Owner::StatModule, &InternedNames::S_ISREG, Kind::Builtin, "stat.S_ISREG", kPlainPaths, 0, false, {}, Expect::StatModule, 14},
    {Owner::StatModule, &InternedNames::S_ISDIR, Kind::Builtin, "stat.S_ISDIR", kPlainPaths, 0, false, {}, Expect::StatModule, 14},
    // The repository criteria's helpers: the package's own, run natively on the relative text.
    {Owner::Misc, &InternedNames::is_not_hidden, Kind::Function, "is_not_hidden", kCriteria, 0, false, {{"type,str,os,fspath,_is_not_hidden_any,_ALTSEP,replace,_SEP,_SEP_DOT,split", 380, 13}, {"type,str,os,fspath,_is_not_hidden_any,_ALTSEP,replace,_SEP,_SEP_DOT,split", 422, 14}}},
    {Owner::Misc, &InternedNames::is_source_code, Kind::Function, "is_source_code", kCriteria, 0, false, {{"type,str,os,fspath,_is_source_code_any,_ALTSEP,replace,_SEP,rpartition,lower,SOURCE_CODE_EXTENSIONS,BUILD_FILE_NAMES", 474, 13}, {"type,str,os,fspath,_is_source_code_any,_ALTSEP,replace,_SEP,rpartition,lower,SOURCE_CODE_EXTENSIONS,BUILD_FILE_NAMES", 516, 14}}},
    {Owner::Misc, &InternedNames::_is_source_code_any, Kind::Function, "_is_source_code_any", kCriteria, 0, false, {{"_ALTSEP,replace,_SEP,rpartition,BUILD_FILE_NAMES,len,lstrip,rfind,lower,SOURCE_CODE_EXTENSIONS", 318, 13}, {"_ALTSEP,replace,_SEP,rpartition,BUILD_FILE_NAMES,len,lstrip,rfind,lower,SOURCE_CODE_EXTENSIONS", 344, 14}}},
    {Owner::GitPathUtil, &InternedNames::_accept_everything, Kind::Function, "_accept_everything", kCriteria, 0, false, {{"", 4, 13}, {"", 6, 14}}},
    {Owner::GitPathUtil, &InternedNames::is_git_interest, Kind::Function, "filter_of_files.<locals>.is_git_interest", kCriteria, 0, false, {{"type,str,os,fspath", 94, 13}, {"type,str,os,fspath", 96, 14}}},
};
// clang-format on

const std::size_t kRowCount = sizeof(kRows) / sizeof(*kRows);
// The log of decline reasons has a fixed amount of room, so a table that outgrows it stops the
// build here instead of running past the end later. Equality passes, because the indexes then run
// from 0 to kMaxRows - 1. The division counts array elements: 1000 bytes of 200-byte rows would
// count as 5. The table has no version conditionals inside it, so rows that end in 13 and rows
// that end in 14 both count in every build. A row added for one release therefore uses up room on
// the other as well.
static_assert(sizeof(kRows) / sizeof(*kRows) <= guards::kMaxRows,
              "more rows than the decline reasons have room for");

// Finds a row by its label, the text in the qualname column, and not by the owner or the interned
// name, which several rows can share: "Path.__init__" and "PosixPath.__init__" have the same owner
// and attribute but are separate rows. The result points into the static table, so the caller must
// not free it and it stays valid as long as the table does. The argument must be a non-null,
// terminated string, since strcmp reads it at once. The version at the end of a row is not looked
// at: "pathlib.sys" is found in a 3.14 build too, though its row is marked 13.
const Row* row_named(const char* qualname) {
    // Scans from the top and stops at the first match. For "PurePath.__fspath__", i = 0 compares
    // with "PurePath.__str__" and fails, then i = 1 matches and gives &kRows[1]. The labels are
    // now all different, so the order of rows does not affect the answer; if a label were
    // repeated, the later row could not be reached from here. The comparison covers the whole
    // string and is case-sensitive, so "Path.is_file" does not match "Path.is_file's keyword
    // defaults". The cost grows with the table, and an unknown label is compared with every row.
    for (std::size_t i = 0; i < kRowCount; ++i)
        if (std::strcmp(kRows[i].qualname, qualname) == 0) return &kRows[i];
    // Null is the only sign that no row has this label, so a caller has to test for it before
    // using the result. The spelling must be the table's own: "Path.is_file" is found, but
    // "PosixPath.is_file" gives null, even though that row's owner is Owner::PosixPath. Changing a
    // label in the table therefore breaks lookups by the old text at run time, with no complaint
    // from the compiler.
    return nullptr;
}

// Goes the other way from row_named, from a row's position in kRows to its label: 0 gives
// "PurePath.__str__" and 2 gives "PurePath.relative_to". It sits outside the unnamed namespace and
// takes only a plain index, so it can be handed to the decline log, which then needs no knowledge
// of the Row type. An index means something only for the table it was counted in: inserting a row
// shifts every row after it by one, so a stored number would then name a different row. The
// returned text belongs to the table and must not be freed.
const char* row_name(std::size_t index) {
    // The bound is tested before the table is read, so an index past the end yields null and not a
    // read outside the array. Such an index can still lie within the log's limits, because the
    // static_assert lets kMaxRows be larger than kRowCount: with 10 rows and room for 16, indexes
    // 10 to 15 have room but no label. The index is unsigned, so a -1 converted on the way in
    // becomes a huge value and also gives null. Users of the result must be ready for null before
    // they print it.
    return index < kRowCount ? kRows[index].qualname : nullptr;
}

}  // namespace dv::contract

namespace dv::fast {

// Sets up the decline log for this build of the wing in two steps: the general setup in guards,
// then the link to this version's table of rows. The log deals in row numbers, and only the table
// here can turn them into labels, so both halves are needed before a reason can be shown with its
// row's name. Nothing is returned and no result is checked, so a caller learns nothing from here
// about whether the setup worked. The function is defined only when DV_PATHLIB_313 is set, as is
// everything else after the first include.
void share_decline_log() {
    // The guards:: prefix is essential: this function has the same name, and an unqualified call
    // inside dv::fast would find it first and recurse without end. The call also has to come
    // before the next line, which writes through guards::decline_log. In this order the label
    // function goes into whichever log the pointer refers to once the setup is done; the other way
    // round, a pointer changed by the setup would leave the function stored in the previous log.
    guards::share_decline_log();
    // Stores the function itself, not a copy of the labels, so a label is looked up in kRows only
    // when the log's user asks for one. The pointer is followed without a test, so
    // guards::decline_log must be non-null by now. The field and the function share a name, and
    // the contract:: prefix picks the function. Calling share_decline_log again writes the same
    // value here, so this step can be repeated without changing the result. The stored function is
    // usable only while the module that holds it stays loaded.
    guards::decline_log->row_name = contract::row_name;
}

}  // namespace dv::fast

#endif  // DV_PATHLIB_313
