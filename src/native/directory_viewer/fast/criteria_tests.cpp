// The repository criteria's tests, as chat.util.misc and git_path_util write
// them, on the text that os.fspath and str() give for the relative path:
//
//   is_not_hidden: no "/"-separated component starts with "." except "." and "..";
//   is_git_interest: the text is in `accepted` (or _accept_everything: True);
//   is_source_code: the extension rule (from the text's last ".", lower-cased,
//     leading dots of the name starting none), else the name in BUILD_FILE_NAMES.
//
// str.lower is plain ASCII folding only for ASCII text; an extension with any
// other character declines, and the helper itself decides.
//
// Nothing here reads pathlib: one unit serves every wing that gives the
// criteria's group (fast.hpp), each with its own table's rows for the helpers
// (their code differs by version) and its paths' parts list.
#include "directory_viewer/fast/criteria_tests.hpp"

#include "directory_viewer/fast/fast.hpp"
#if DV_FAST_CRITERIA

#include <cstring>
#include <new>

#include "common/guards/decline_log.hpp"
#include "common/guards/reads.hpp"
#include "common/guards/watch.hpp"
#include "common/stack_guard.hpp"
#include "directory_viewer/fast/contract.hpp"
#include "directory_viewer/fast/plain_paths.hpp"
#include "directory_viewer/names.hpp"

namespace dv::criteria {

using guards::Declined;
using guards::dict_item;

namespace {

// The calls a generic criteria makes nest about eight deep (the criteria, a
// helper, os.fspath, __fspath__, __str__, ...); well short of the limit, the
// RecursionError they could raise is out of reach.
constexpr int kRecursionHeadroom = 64;
// Longer relative texts are left to the helpers.
constexpr Py_ssize_t kMaxText = 2048;

std::uint64_t text_hash(const Py_UCS4* text, Py_ssize_t length) {
    std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a over the code points
    for (Py_ssize_t i = 0; i < length; ++i) h = (h ^ text[i]) * 0x100000001b3u;
    return h;
}

std::uint64_t str_hash(PyObject* str) {
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    std::uint64_t h = 0xcbf29ce484222325u;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(str); ++i)
        h = (h ^ PyUnicode_READ(kind, data, i)) * 0x100000001b3u;
    return h;
}

bool same_text(PyObject* str, const Py_UCS4* text, Py_ssize_t length) {
    if (PyUnicode_GET_LENGTH(str) != length) return false;
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (PyUnicode_READ(kind, data, i) != text[i]) return false;
    return true;
}

}  // namespace

bool TextSet::build(PyObject* frozenset) {
    slots_.reset();
    mask_ = 0;
    source_.reset();
    if (!frozenset || !PyFrozenSet_CheckExact(frozenset)) return false;
    std::size_t capacity = 8;
    while (capacity < 2 * static_cast<std::size_t>(PySet_GET_SIZE(frozenset))) capacity *= 2;
    std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[capacity]());
    if (!slots) return false;
    const std::size_t mask = capacity - 1;
    Py_ssize_t pos = 0;
    PyObject* member;
    while (capi::set_next_entry(frozenset, &pos, &member)) {
        if (!PyUnicode_CheckExact(member) || !PyUnicode_IS_READY(member)) return false;
        const std::uint64_t h = str_hash(member);
        std::size_t i = h & mask;
        while (slots[i].member) i = (i + 1) & mask;
        slots[i] = Slot{h, member};
    }
    slots_ = std::move(slots);
    mask_ = mask;
    source_ = Ref::borrow(frozenset);
    return true;
}

bool TextSet::contains(const Py_UCS4* text, Py_ssize_t length) const {
    const std::uint64_t h = text_hash(text, length);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (!slot.member) return false;
        if (slot.hash == h && same_text(slot.member, text, length)) return true;
    }
}

namespace {

const contract::Row* criteria_row(const char* qualname) {
    const contract::Row* row = contract::row_named(qualname);
    return row && (row->ops & contract::kCriteria) ? row : nullptr;
}

// The row's shape of this version's code (null: none).
const contract::Shape* shape_of(const contract::Row& row) {
    for (const contract::Shape& shape : row.shapes)
        if (contract::of_this_version(shape)) return &shape;
    return nullptr;
}

bool is_str(PyObject* obj, const char* text) {
    return obj && PyUnicode_CheckExact(obj) && PyUnicode_IS_READY(obj) &&
           PyUnicode_CompareWithASCIIString(obj, text) == 0;
}

// What the verdict rests on: the namespaces of the criteria, its helpers,
// os and the builtins; the helpers' code, defaults and closures; and the
// objects these live in.
constexpr guards::Capacity kWatched{.dicts = 6, .pins = 24, .held = 4};

}  // namespace

struct RepoTests::Guards {
    // What the last full check was made for, and its answer.
    PyObject* globals = nullptr;
    PyObject* predicate = nullptr;
    bool checked = false;
    bool native = false;
    bool accept_everything = false;
    PyObject* const* accepted_cell = nullptr;  // the predicate's cell of `accepted`

    guards::Snapshot<kWatched> watched;
    Declined declined = Declined::None;  // why the last full check said no

    TextSet extensions, build_names, accepted;
    Py_UCS4 text[kMaxText];
    Py_UCS4 lowered[kMaxText];
    Py_ssize_t length = 0;

    void reset() {
        checked = native = accept_everything = false;
        accepted_cell = nullptr;
        declined = Declined::None;
        watched.clear();
    }
    bool watch(PyObject* dict) { return guards::str_keyed(dict) && watched.watch(dict); }
    // The check says no, and why.
    bool decline(Declined why) {
        declined = why;
        return false;
    }

    bool verify();
    bool own_function(PyObject* fn, PyObject* module_dict, PyObject* builtins, const char* qualname,
                      bool closure);

    bool load_text(PyObject* parts, Py_ssize_t depth);
    bool hidden() const;
    Verdict source_code();
    Verdict source_code_any(Py_ssize_t name_start);
    int extension_listed(Py_ssize_t from);
};

namespace {

PyObject* module_dict(PyObject* name) {
    PyObject* module = guards::loaded_module(name);
    return module ? PyModule_GetDict(module) : nullptr;
}

}  // namespace

// A function of that module, with that qualified name and its row's code
// shape, from the module's source file, with no defaults; pinned, so that a
// new __code__ or __defaults__ is seen. Declines with its row's reason.
bool RepoTests::Guards::own_function(PyObject* fn, PyObject* module_dict, PyObject* builtins,
                                     const char* qualname, bool closure) {
    const contract::Row* row = criteria_row(qualname);
    if (!row) return decline(Declined::CriteriaNamespace);
    const Declined why = contract::reason_of(*row);
    if (!fn || !Py_IS_TYPE(fn, &PyFunction_Type)) return decline(why);
    auto* f = reinterpret_cast<PyFunctionObject*>(fn);
    if (!watched.pin(fn, &f->func_code) || !watched.pin(fn, &f->func_defaults) ||
        !watched.pin(fn, &f->func_kwdefaults) || !watched.pin(fn, &f->func_closure))
        return decline(Declined::SnapshotFull);
    if (f->func_globals != module_dict || f->func_builtins != builtins || f->func_defaults ||
        f->func_kwdefaults || (f->func_closure != nullptr) != closure ||
        !is_str(f->func_qualname, qualname) || !PyCode_Check(f->func_code))
        return decline(why);
    auto* code = reinterpret_cast<PyCodeObject*>(f->func_code);
    PyObject* file = dict_item(module_dict, names.dunder_file.get());
    if (!file || !PyUnicode_CheckExact(file) || !PyUnicode_CheckExact(code->co_filename) ||
        PyUnicode_Compare(file, code->co_filename) != 0)
        return decline(why);
    const contract::Shape* shape = shape_of(*row);
    return (shape && guards::has_shape(code, *shape)) || decline(why);
}

bool RepoTests::Guards::verify() {
    PyObject* misc = module_dict(names.misc_module.get());
    PyObject* git = module_dict(names.git_path_util_module.get());
    if (!misc || !git) return decline(Declined::ModuleMissing);
    if (!watch(globals) || !watch(misc) || !watch(git)) return decline(Declined::CriteriaNamespace);

    // The criteria's globals, and the helpers' code, namespace and builtins.
    PyObject* not_hidden = dict_item(globals, names.is_not_hidden.get());
    PyObject* source = dict_item(globals, names.is_source_code.get());
    if (!not_hidden || !Py_IS_TYPE(not_hidden, &PyFunction_Type))
        return decline(contract::reason_of(*criteria_row("is_not_hidden")));
    PyObject* builtins = reinterpret_cast<PyFunctionObject*>(not_hidden)->func_builtins;
    if (!watch(builtins)) return decline(Declined::CriteriaBuiltins);
    if (!own_function(not_hidden, misc, builtins, "is_not_hidden", false) ||
        !own_function(source, misc, builtins, "is_source_code", false) ||
        !own_function(dict_item(misc, names._is_source_code_any.get()), misc, builtins,
                      "_is_source_code_any", false))
        return false;

    // The builtins they name, not shadowed by a global of theirs.
    for (PyObject* ns : {misc, git})
        if (dict_item(ns, names.type.get()) || dict_item(ns, names.str.get()) ||
            dict_item(ns, names.len.get()))
            return decline(Declined::CriteriaBuiltins);
    if (dict_item(builtins, names.type.get()) != reinterpret_cast<PyObject*>(&PyType_Type) ||
        dict_item(builtins, names.str.get()) != reinterpret_cast<PyObject*>(&PyUnicode_Type) ||
        !guards::is_builtin_of(dict_item(builtins, names.len.get()), "builtins", "len"))
        return decline(Declined::CriteriaBuiltins);

    // os.fspath, and the separators and name sets of misc.
    PyObject* os = dict_item(misc, names.os.get());
    if (!os || !PyModule_CheckExact(os) || dict_item(git, names.os.get()) != os)
        return decline(Declined::CriteriaOs);
    PyObject* os_dict = PyModule_GetDict(os);
    if (!watch(os_dict) ||
        !guards::is_builtin_of(dict_item(os_dict, names.fspath.get()), "posix", "fspath"))
        return decline(Declined::CriteriaOs);
    PyObject* altsep = dict_item(misc, names._ALTSEP.get());
    if (altsep != Py_None && !is_str(altsep, "")) return decline(Declined::CriteriaSeparators);
    if (!is_str(dict_item(misc, names._SEP.get()), "/") ||
        !is_str(dict_item(misc, names._SEP_DOT.get()), "/."))
        return decline(Declined::CriteriaSeparators);
    PyObject* extension_set = dict_item(misc, names.SOURCE_CODE_EXTENSIONS.get());
    if (extension_set != extensions.source() && !extensions.build(extension_set))
        return decline(Declined::CriteriaNameSets);
    PyObject* build_set = dict_item(misc, names.BUILD_FILE_NAMES.get());
    if (build_set != build_names.source() && !build_names.build(build_set))
        return decline(Declined::CriteriaNameSets);

    // git's predicate: everything accepted, or the text looked up in `accepted`
    // (the one its qualified name says, as only that one's row can hold).
    const bool everything =
        Py_IS_TYPE(predicate, &PyFunction_Type) &&
        is_str(reinterpret_cast<PyFunctionObject*>(predicate)->func_qualname, "_accept_everything");
    if (everything) {
        accept_everything = own_function(predicate, git, builtins, "_accept_everything", false);
        return accept_everything;
    }
    if (!own_function(predicate, git, builtins, "filter_of_files.<locals>.is_git_interest", true))
        return false;
    auto* f = reinterpret_cast<PyFunctionObject*>(predicate);
    // Its one free variable is `accepted` (the altsep variant has two).
    if (reinterpret_cast<PyCodeObject*>(f->func_code)->co_nfreevars != 1 ||
        !PyTuple_CheckExact(f->func_closure) || PyTuple_GET_SIZE(f->func_closure) != 1)
        return decline(Declined::CriteriaPredicate);
    PyObject* cell = PyTuple_GET_ITEM(f->func_closure, 0);
    if (!PyCell_Check(cell)) return decline(Declined::CriteriaPredicate);
    auto* contents = &reinterpret_cast<PyCellObject*>(cell)->ob_ref;
    if (!watched.pin(cell, contents)) return decline(Declined::SnapshotFull);
    if (*contents != accepted.source() && !accepted.build(*contents))
        return decline(Declined::CriteriaPredicate);
    accepted_cell = contents;
    return true;
}

bool RepoTests::Guards::load_text(PyObject* parts, Py_ssize_t depth) {
    const Py_ssize_t n = PyList_GET_SIZE(parts);
    if (depth < 1 || depth > n) return false;
    Py_ssize_t at = 0;
    for (Py_ssize_t i = n - depth; i < n; ++i) {
        PyObject* part = PyList_GET_ITEM(parts, i);
        if (!PyUnicode_IS_READY(part)) return false;
        const Py_ssize_t m = PyUnicode_GET_LENGTH(part);
        if (at + m + 1 > kMaxText) return false;
        if (i > n - depth) text[at++] = '/';
        const int kind = PyUnicode_KIND(part);
        const void* data = PyUnicode_DATA(part);
        if (kind == PyUnicode_1BYTE_KIND) {
            const auto* bytes = static_cast<const Py_UCS1*>(data);
            for (Py_ssize_t j = 0; j < m; ++j) text[at++] = bytes[j];
        } else {
            for (Py_ssize_t j = 0; j < m; ++j) text[at++] = PyUnicode_READ(kind, data, j);
        }
    }
    length = at;
    return at > 0;  // an empty text is "." to str(): the helpers decide
}

bool RepoTests::Guards::hidden() const {
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != '/') continue;
        const Py_ssize_t n = i - start;
        if (n > 0 && text[start] == '.' && n != 1 && !(n == 2 && text[start + 1] == '.'))
            return true;
        start = i + 1;
    }
    return false;
}

// Whether text[from:], lower-cased, is in SOURCE_CODE_EXTENSIONS: 1 or 0, -1
// when it holds a non-ASCII character (str.lower's own rules apply).
int RepoTests::Guards::extension_listed(Py_ssize_t from) {
    const Py_ssize_t n = length - from;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = text[from + i];
        if (c >= 0x80) return -1;
        lowered[i] = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
    return extensions.contains(lowered, n);
}

Verdict RepoTests::Guards::source_code() {
    Py_ssize_t dot = length - 1, slash = -1;
    while (dot >= 0 && text[dot] != '.') {
        if (text[dot] == '/' && slash < 0) slash = dot;
        --dot;
    }
    if (dot > 0) {  // rpartition(".") leaves a head
        const int listed = extension_listed(dot);
        if (listed < 0) {
            guards::decline(Declined::CriteriaText);
            return Verdict::generic();
        }
        if (listed) {
            const Py_UCS4 before = text[dot - 1];
            if (before != '.' && before != '/' && slash < 0) return Verdict::done(true);
            Py_ssize_t start = length;
            while (start > 0 && text[start - 1] != '/') --start;
            return source_code_any(start);
        }
    }
    Py_ssize_t start = length;
    while (start > 0 && text[start - 1] != '/') --start;
    return Verdict::done(build_names.contains(text + start, length - start));
}

Verdict RepoTests::Guards::source_code_any(Py_ssize_t name_start) {
    const Py_ssize_t n = length - name_start;
    const Py_UCS4* name = text + name_start;
    if (build_names.contains(name, n)) return Verdict::done(true);
    Py_ssize_t stem_start = 0;
    while (stem_start < n && name[stem_start] == '.') ++stem_start;
    Py_ssize_t dot = n - 1;
    while (dot >= 0 && name[dot] != '.') --dot;
    if (dot <= stem_start) return Verdict::done(false);
    const int listed = extension_listed(name_start + dot);
    if (listed < 0) {
        guards::decline(Declined::CriteriaText);
        return Verdict::generic();
    }
    return Verdict::done(listed != 0);
}

RepoTests::RepoTests() = default;
RepoTests::~RepoTests() = default;

Verdict RepoTests::run(PyObject* globals, PyObject* predicate, PyObject* parts, Py_ssize_t depth) {
    // Late in finalisation sys.modules may be gone (the helpers' modules
    // cannot be looked up); and a call would show frames to a tracer, run
    // pending handlers at its start, or meet the recursion limit or the end of
    // the C stack.
    PyThreadState* ts = PyThreadState_Get();
    const std::uintptr_t here = stack_pointer();
    Declined why = Declined::None;
    if (!capi::interpreter_whole())
        why = Declined::Finalizing;
    else if (capi::frames_observed(ts))
        why = Declined::Tracer;
    else if (capi::eval_breaker_set())
        why = Declined::EvalBreaker;
    else if (capi::recursion_headroom(ts) < kRecursionHeadroom)
        why = Declined::RecursionDepth;
    else if (!(here - main_stack_floor < main_stack_span ||
               here - thread_stack.low >= thread_stack.margin))
        why = Declined::Stack;
    if (why != Declined::None) {
        guards::decline(why);
        return Verdict::generic();
    }
    if (!guards_) {
        guards_.reset(new (std::nothrow) Guards);
        if (!guards_) {
            guards::decline(Declined::VerifyFailed);
            return Verdict::generic();
        }
    }
    Guards& g = *guards_;
    if (!g.checked || g.globals != globals || g.predicate != predicate || !g.watched.unchanged()) {
        g.reset();
        g.globals = globals;
        g.predicate = predicate;
        g.checked = true;
        g.native = (g.watched.hold(globals) && g.watched.hold(predicate)) ||
                   g.decline(Declined::SnapshotFull);
        g.native = g.native && g.verify();
    }
    if (!g.native) {
        guards::decline(g.declined);
        return Verdict::generic();
    }
    if (!g.load_text(parts, depth)) {
        guards::decline(Declined::CriteriaText);
        return Verdict::generic();
    }

    if (g.hidden()) return Verdict::done(false);
    if (!g.accept_everything && !g.accepted.contains(g.text, g.length)) return Verdict::done(false);
    return g.source_code();
}

}  // namespace dv::criteria

#endif  // DV_FAST_CRITERIA
