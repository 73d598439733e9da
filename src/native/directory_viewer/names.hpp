// The names, texts and values that the module makes once at import and shares
// between all calls.
#pragma once

#include "common/ref.hpp"

namespace dv {

#define DV_MODULE_PATH "chat.ask_codebase.tools.directory_viewer"
// The import name of the module; its functions' traceback entries start with it.
constexpr char kModulePath[] = DV_MODULE_PATH;
// The file name that the module's traceback entries show.
constexpr char kSourceFile[] = "chat/ask_codebase/tools/directory_viewer";

// Every interned name, member named after its text: NAME(x) is "x",
// DUNDER(x) is "__x__", and SPELLED(member, text) is for a text that is no
// plain identifier (a C++ keyword gets a trailing underscore).
// clang-format off
#define DV_INTERNED_NAMES(NAME, DUNDER, SPELLED)                                        \
    NAME(items) NAME(_items) NAME(_max_depth) NAME(root_path) NAME(criteria)            \
    NAME(rglob) NAME(relative_to) NAME(parts) NAME(append) NAME(sort) NAME(key)         \
    NAME(lower) NAME(Path) NAME(defaultdict) NAME(_get_items_to_show) NAME(is_file)     \
    NAME(is_dir) NAME(parent) NAME(keys) NAME(name) NAME(is_not_hidden)                 \
    NAME(is_source_code) NAME(git_file_of_interest_filter) NAME(property) NAME(depth)   \
    NAME(page_size) NAME(page)                                                          \
    DUNDER(mro_entries) DUNDER(prepare) DUNDER(module) DUNDER(qualname)                 \
    DUNDER(orig_bases)                                                                  \
    /* pathlib, os, sys and the builtins that the plain-path checks and the walk read */  \
    NAME(_cached_cparts) NAME(_cparts) NAME(_drv) NAME(_flavour)                        \
    NAME(_format_parsed_parts) NAME(_from_parsed_parts) NAME(_hash)                     \
    NAME(_ignore_error) NAME(_IGNORED_ERRNOS) NAME(_iterate_directories)                \
    NAME(_make_child_relpath) NAME(_make_selector) NAME(_parse_args) NAME(_parts)       \
    NAME(_PosixFlavour) NAME(_pparts) NAME(_RecursiveWildcardSelector) NAME(_root)      \
    NAME(_scandir) NAME(_select_from) NAME(_str) NAME(_TerminatingSelector)             \
    NAME(_WildcardSelector) NAME(altsep) NAME(AttributeError) NAME(audit)               \
    NAME(builtins) NAME(casefold_parts) NAME(close) NAME(dironly) NAME(exists)          \
    NAME(fget) NAME(follow_symlinks) NAME(fspath) NAME(fullmatch) NAME(getattr)         \
    NAME(hash) NAME(intern) NAME(is_symlink) NAME(isinstance) NAME(iter) NAME(join)     \
    NAME(len) NAME(list) NAME(match) NAME(NotImplementedError) NAME(object) NAME(os)    \
    NAME(OSError) NAME(parse_parts) NAME(pathlib) NAME(pattern)                         \
    NAME(PermissionError) NAME(posix) NAME(PosixPath) NAME(PurePath)                    \
    NAME(PurePosixPath) NAME(reversed) NAME(S_ISDIR) NAME(S_ISREG) NAME(scandir)        \
    NAME(select_from) NAME(sep) NAME(set) NAME(splitroot) NAME(st_mode) NAME(stat)      \
    NAME(stat_result) NAME(str) NAME(successor) NAME(sys) NAME(tuple) NAME(type)        \
    NAME(TypeError) NAME(ValueError)                                                    \
    DUNDER(dict) DUNDER(enter) DUNDER(eq) DUNDER(exit) DUNDER(file) DUNDER(format)      \
    DUNDER(fspath) DUNDER(func) DUNDER(hash) DUNDER(init) DUNDER(lt) DUNDER(str)        \
    DUNDER(mro) DUNDER(wrapped)                                                         \
    /* 3.13's and 3.14's pathlib (the 3.13 wing's rows) */                              \
    NAME(_raw_paths) NAME(_raw_path) NAME(_tail) NAME(_tail_cached) NAME(_str_normcase) \
    NAME(_str_normcase_cached) NAME(_parts_normcase) NAME(_parts_normcase_cached)       \
    NAME(_from_parsed_string) NAME(_parse_path) NAME(drive) NAME(root)                  \
    NAME(with_segments) NAME(parents) NAME(parser) NAME(_info) NAME(splitdrive)         \
    NAME(posixpath) NAME(_PathParents) DUNDER(new)                                      \
    /* 3.12's pathlib (the 3.12 wing's rows) */                                         \
    NAME(_is_case_sensitive) NAME(_load_parts) NAME(is_relative_to) NAME(ntpath)        \
    NAME(IndexError) NAME(enumerate) NAME(slice) NAME(super) NAME(bytes) NAME(map)      \
    NAME(_get_sep) NAME(_collections_abc) NAME(_path) NAME(walk_up) NAME(_deprecated)   \
    DUNDER(len) DUNDER(getitem) DUNDER(iter) DUNDER(contains)                           \
    /* 3.13's and 3.14's globber (the 3.13 wing's walk) */                            \
    NAME(glob) NAME(_StringGlobber) NAME(add_slash) NAME(parse_entry) NAME(concat_path) \
    NAME(select_recursive) NAME(select_recursive_step) NAME(select_wildcard)            \
    NAME(select_next) NAME(dir_only) NAME(path) NAME(self)                              \
    NAME(add) DUNDER(reduce) SPELLED(genexpr, "<genexpr>")                              \
    /* 3.13's and 3.14's plain paths (the 3.13 wing's rows) */                          \
    NAME(chain) NAME(itertools) NAME(abc) NAME(ABCMeta) NAME(Sequence) NAME(hasattr)     \
    NAME(PathBase) NAME(PurePathBase) NAME(WindowsPath) NAME(isfile) NAME(isdir)         \
    NAME(genericpath) SPELLED(pathlib_abc, "pathlib._abc")                               \
    SPELLED(star, "*") SPELLED(star_star, "**")                                         \
    /* the repository criteria's helpers and the data they read */                     \
    NAME(_is_source_code_any) NAME(_accept_everything) NAME(is_git_interest)            \
    NAME(_ALTSEP) NAME(_SEP) NAME(_SEP_DOT) NAME(SOURCE_CODE_EXTENSIONS)                \
    NAME(BUILD_FILE_NAMES)                                                              \
    SPELLED(misc_module, "chat.util.misc")                                              \
    SPELLED(git_path_util_module, "chat.ask_codebase.tools.git_path_util")             \
    SPELLED(return_, "return") SPELLED(module_path, DV_MODULE_PATH)

// Literal texts, not interned: TEXT(member, text).
#define DV_TEXTS(TEXT)                                                                  \
    TEXT(star, "*") TEXT(empty, "")                                                     \
    TEXT(header_open, "\n`") TEXT(header_close, "`:\n")                                 \
    TEXT(entry_open, "- `") TEXT(entry_close, "`\n")
// clang-format on

struct InternedNames {
#define DV_NAME_MEMBER(text) ProcessRef text;
#define DV_DUNDER_MEMBER(text) ProcessRef dunder_##text;
#define DV_SPELLED_MEMBER(member, text) ProcessRef member;
    DV_INTERNED_NAMES(DV_NAME_MEMBER, DV_DUNDER_MEMBER, DV_SPELLED_MEMBER)
#undef DV_NAME_MEMBER
#undef DV_DUNDER_MEMBER
#undef DV_SPELLED_MEMBER
};

struct SharedValues {
    // Taken from the interpreter by the exec step.
    ProcessRef builtins;  // the builtins module: second place of every global lookup
    ProcessRef property;

#define DV_TEXT_MEMBER(member, text) ProcessRef member;
    DV_TEXTS(DV_TEXT_MEMBER)
#undef DV_TEXT_MEMBER

    ProcessRef zero, one;
    ProcessRef constructor_defaults;  // (None,)
    ProcessRef view_defaults;         // (None, None, 0)
    ProcessRef kwnames_key;           // ("key",)
    ProcessRef kwnames_view;          // ("depth", "page_size", "page")
};

// Both live as long as the process; they are never released.
extern InternedNames names;
extern SharedValues shared;

// Exec step 5: the names, texts and small integers. 0, or -1 with an exception set.
int make_names();
// Exec step 8: the default tuples and keyword tuples.
int make_shared_tuples();

}  // namespace dv
