// Everything the fast paths rely on, one row each: pathlib's functions they
// stand in for, and the globals, builtins, os and sys functions, slots and
// values those functions reach, with where each is found, what it must be,
// the fast operations that rely on it, and the reason recorded when it does
// not hold. The plain-path verifier and the walk's check both walk this
// table; the tests build their list of patches from it, so a row is tried as
// soon as it is added. A new guarded thing is one row here.
//
// Each version's wing has a table of its own, of the rows its pathlib needs,
// in its folder's contract.cpp (fast/ for 3.11, fast312/, fast313/ for 3.13
// and 3.14), all of this one form: tools/code_shapes.py reads the running
// version's. A table shared by versions gives a row's code shape once per
// version (Shape::minor), and a row that only one of them has its `minor`.
#pragma once

#include <cstddef>

#include "common/capi/version_api.hpp"
#include "common/guards/reads.hpp"
#include "common/guards/result.hpp"
#include "directory_viewer/names.hpp"

namespace dv::contract {

// Where the name is looked up.
enum class Owner : unsigned char {
    PosixPath,  // the class's attribute, through its MRO
    Flavour,    // _PosixFlavour's attribute, through its MRO
    Pathlib,    // a global of pathlib's module
    RecursiveSelector,
    WildcardSelector,
    TerminatingSelector,
    Builtins,         // a name pathlib's code takes from its builtins: no pathlib global shadows it
    Os,               // os's namespace
    Sys,              // sys's namespace
    StatResult,       // os.stat_result's attribute
    FlavourInstance,  // the instance dict of PosixPath._flavour
    RecursiveInstance,  // the instance dict of the selector rglob("*") is given
    WildcardInstance,   // and of its successor
    Misc,               // a global of chat.util.misc
    GitPathUtil,        // a global of git_path_util, or a function its filter_of_files makes
    // 3.13 and 3.14
    PathlibAbc,   // a global of pathlib._abc, where 3.13's PurePathBase lives
    Parser,       // posixpath's namespace: PurePosixPath.parser (3.12: _flavour)
    PurePathOwn,  // PurePath's own namespace (not its MRO)
    Glob,         // a global of glob, whose globber the walk stands in for
    Globber,      // glob._StringGlobber's attribute, through its MRO
    // 3.12
    PurePosixPath,  // PurePosixPath's attribute, through its MRO: what super() in Path finds
    PathParents,    // _PathParents's attribute, through its MRO (Sequence's mixins)
    // 3.13 and 3.14's plain paths
    PurePath,     // PurePath's attribute, through its MRO
    GenericPath,  // genericpath's namespace (3.14's os.path.isfile and isdir)
    StatModule,   // the stat module's namespace
};

// What stands there: the function itself, a classmethod or a property around
// it, or functools.lru_cache's wrapper around it (pathlib's functions); or a
// thing checked as `expect` says.
enum class Kind : unsigned char {
    Function,
    ClassMethod,
    Property,
    Cached,
    Is,       // exactly the object `expect` names
    Builtin,  // the builtin function of that name of the C module `expect` names
    Text,     // an exact str with the text `expect` names
    Slot,     // a member of PurePath's __slots__, an object slot read by offset
    Own,      // a check of its own, named by `expect`
    // 3.13 and 3.14
    StaticMethod,  // a staticmethod around the function
    Code,          // the code of a generator or nested function the walk meets, by its shape
};

// What a row that is not one of pathlib's functions expects.
enum class Expect : unsigned char {
    None,
    // Is: these objects
    PurePath,
    OsModule,
    SysModule,
    StrType,
    TupleType,
    ObjectType,
    ReversedType,
    SetType,
    ListType,
    TypeType,
    AttributeError,
    OSError,
    ValueError,
    TypeError,
    PermissionError,
    NotImplementedError,
    ObjectFormat,
    False,
    // Builtin: of these modules
    BuiltinsModule,
    PosixModule,
    StatModule,
    SysFunctions,
    // Text
    Slash,
    Empty,
    // Own
    IgnoredErrnos,         // (ENOENT, ENOTDIR, EBADF, ELOOP), exact ints in an exact tuple
    StModeFirstField,      // a member at the struct sequence's first item
    PlainLayout,           // no instance dict, generic attribute access, not abstract
    PathBases,             // the MRO PosixPath, Path, PurePosixPath, PurePath, object
    FollowSymlinksTrue,    // the keyword defaults {"follow_symlinks": True}
    SlashDefault,          // the one positional default "/"
    NoDescriptor,          // nothing of that name on the class: the instance's own stands
    FlavourOfPath,         // an instance of _PosixFlavour with an exact-str-keyed dict
    SlashJoin,             // the bound str.join of "/", the dict's one entry
    WildcardSuccessor,     // a _WildcardSelector; the selector holds only its three attributes
    TerminatingSuccessor,  // a _TerminatingSelector with no attributes; four attributes here
    MatchesAnything,       // re.Pattern("(?s:.*)\\Z").fullmatch
    // 3.12
    NtpathModule,     // Is: the module sys.modules holds as ntpath
    PosixpathModule,  // Is: and as posixpath
    NoneValue,        // Is: None
    SuperType,        // Is: these builtin types and exceptions
    EnumerateType,
    SliceType,
    BytesType,
    MapType,
    IndexError,
    CaseSensitiveCache,  // Own: functools.cache's wrapper whose cache holds (posixpath,) -> True
    WalkUpFalse,         // Own: the keyword defaults {"walk_up": False}
    ParentsLayout,       // Own: _PathParents keeps its four slots, no dict, generic access
    NoShadowedBuiltins,  // Own: the module's functions read their builtins from pathlib's
    // 3.13 and 3.14
    OperatorModule,  // Builtin: of _operator
    Posix,           // Text: "posix"
    StaticScandir,   // staticmethod(os.scandir)
    PathGetter,      // operator.attrgetter("path")
    PathBases313,    // the MRO and layout of 3.13's or 3.14's PosixPath (see walk_guards)
    PathClass,       // Is: Path, the base after PosixPath
    PosixPathClass,  // Is: PosixPath itself
    SuperInit,       // the first __init__ after Path in the MRO is PurePath's
    OperatorAdd,     // the builtin add of _operator
    // 3.13 and 3.14's plain paths
    PathParentsType,    // Is: pathlib's _PathParents
    ChainType,          // Is: itertools.chain itself
    PathMro,            // Own: PosixPath's MRO is pathlib's classes, then object
    PathParentsLayout,  // Own: _PathParents is an ABCMeta class, Sequence its first base
    SuperCell,          // a function whose only closure cell is super()'s __class__: Path
    PosixSplitroot,     // Own: posix._path_splitroot_ex, what posixpath.splitroot is
    StatModuleObject,   // Is: the stat module
};

// The fast operations that rely on a row.
enum Ops : unsigned {
    kPlainPaths = 1u << 0,  // the short cuts for plain paths (plain_paths.*)
    kWalk = 1u << 1,        // the native walk (plain_walk.*), by the function's code shape
    kEachWalk = 1u << 2,    // the native walk, checked afresh as each walk starts
    kCriteria = 1u << 3,    // the repository criteria's tests (criteria_tests.*), by code shape
};

// The shape of a function's code (guards/reads.hpp). Derived from pathlib by
// tools/code_shapes.py, which checks these rows.
using Shape = guards::Shape;

struct Row {
    Owner owner;
    ProcessRef InternedNames::* name;
    Kind kind;
    const char* qualname;  // also the name of the reason recorded when the row fails
    unsigned ops;
    Py_ssize_t defaults;  // the number of positional defaults
    bool kwdefaults;      // whether it has keyword defaults (their values are checked apart)
    // For kWalk (and any function known by its code): the code as the
    // releases have it (3.11: two, the first releases' and the later ones';
    // 3.13's table: one a version, each with its minor).
    Shape shapes[3];
    Expect expect = Expect::None;  // for the kinds after Cached
    int minor = 0;                 // 0: the row holds on every version of its table
};

// The row is one of this version's (the table's rows for another minor
// version are skipped), and the shape is of this version.
constexpr bool of_this_version(const Row& row) {
    return row.minor == 0 || row.minor == DV_PYTHON_MINOR;
}
constexpr bool of_this_version(const Shape& shape) {
    return shape.names && (shape.minor == 0 || shape.minor == DV_PYTHON_MINOR);
}

extern const Row kRows[];
extern const std::size_t kRowCount;

// The reason a guard declines with when the row does not hold: one value a
// row, named by the row's qualified name.
inline guards::Declined reason_of(const Row& row) {
    return guards::row_reason(static_cast<std::size_t>(&row - kRows));
}
// The row of that qualified name; null when there is none.
const Row* row_named(const char* qualname);
// The qualified name of the row of that index (the decline log's names);
// null out of range.
const char* row_name(std::size_t index);

constexpr bool names_a_function(Kind kind) {
    return kind == Kind::Function || kind == Kind::ClassMethod || kind == Kind::Property ||
           kind == Kind::Cached;
}

}  // namespace dv::contract
