// What a fast path did, and why it declined.
//
// A fast path either does its work (Done), declines so that the caller does
// the work the generic way (Generic), or fails with an exception set (Error).
// A guard that declines says why with a `Declined` reason, noted in the one
// decline log (decline_log.hpp) that the tests read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace dv::guards {

enum class Outcome : unsigned char { Done, Generic, Error };

template <class T>
struct Result {
    Outcome outcome = Outcome::Generic;
    T value{};

    static Result done(T value) { return {Outcome::Done, std::move(value)}; }
    static Result generic() { return {}; }
    static Result error() { return {Outcome::Error, T{}}; }
    bool is_done() const { return outcome == Outcome::Done; }
    bool failed() const { return outcome == Outcome::Error; }
};

// The same for a short cut whose result is only its work.
template <>
struct Result<void> {
    Outcome outcome = Outcome::Generic;

    static Result done() { return {Outcome::Done}; }
    static Result generic() { return {}; }
    static Result error() { return {Outcome::Error}; }
    bool is_done() const { return outcome == Outcome::Done; }
    bool failed() const { return outcome == Outcome::Error; }
};

// Why a guard declined. The causes outside the contract's rows are named
// here, with their names in kDeclinedNames; a row of the contract declines
// with `row_reason(index)`, named by the row's qualified name.
#define DV_DECLINED_CAUSES(X)                                                \
    X(Tracer, "a trace or profile function is set")                          \
    X(EvalBreaker, "the eval loop has work waiting")                         \
    X(Stack, "too little C stack left")                                      \
    X(RecursionDepth, "too little room below the recursion limit")           \
    X(AuditHook, "an audit hook is installed")                               \
    X(GcCallback, "a gc callback is installed")                              \
    X(CodeMayHaveRun, "a collection or another thread may have run code")    \
    X(Finalizing, "the interpreter is finalizing")                           \
    X(ModuleMissing, "a module it reads is not a module in sys.modules")     \
    X(NamespaceKeys, "a namespace it reads holds a key that is not a str")   \
    X(SnapshotFull, "more to watch than the snapshot holds")                 \
    X(VerifyFailed, "verifying failed (memory), and was cleared")            \
    X(Changed, "what it verified changed while verifying")                   \
    X(SelectorMissing, "a selector class of pathlib's is missing")           \
    X(SysNamespaceKeys, "sys's namespace holds a key that is not a str")     \
    X(SelectorAttributes, "the recursive selector's attributes")             \
    X(CriteriaNamespace, "the criteria's or a helper's namespace")           \
    X(CriteriaBuiltins, "a builtin the criteria's helpers name")             \
    X(CriteriaOs, "os.fspath as the criteria's helpers read it")             \
    X(CriteriaSeparators, "chat.util.misc's separators")                     \
    X(CriteriaNameSets, "chat.util.misc's extension and build name sets")    \
    X(CriteriaPredicate, "git_path_util's predicate")                        \
    X(CriteriaText, "a relative text the native tests leave to the helpers") \
    X(ScanTypesChanged, "a type the command line's walk reads changed")      \
    X(NoDictWatcher, "no dict watcher id was free when the module loaded")   \
    X(PathlibRelease, "this release's pathlib is not the one the rows know")

enum class Declined : std::uint16_t {
    None = 0,
#define DV_DECLINED_ENUM(id, text) id,
    DV_DECLINED_CAUSES(DV_DECLINED_ENUM)
#undef DV_DECLINED_ENUM
        kCauses,
    // The contract's rows follow, one value each.
    kFirstRow = 64,
    kEnd = 256,
};

constexpr Declined row_reason(std::size_t index) {
    return static_cast<Declined>(static_cast<std::size_t>(Declined::kFirstRow) + index);
}
constexpr bool is_row(Declined why) {
    return why >= Declined::kFirstRow && why < Declined::kEnd;
}
constexpr std::size_t row_index(Declined why) {
    return static_cast<std::size_t>(why) - static_cast<std::size_t>(Declined::kFirstRow);
}
constexpr std::size_t kMaxRows =
    static_cast<std::size_t>(Declined::kEnd) - static_cast<std::size_t>(Declined::kFirstRow);
static_assert(static_cast<int>(Declined::kCauses) <= static_cast<int>(Declined::kFirstRow),
              "the causes run into the rows' reasons");

}  // namespace dv::guards
