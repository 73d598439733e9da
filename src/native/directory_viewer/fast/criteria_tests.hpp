// The three tests of a repository criteria (no hidden component, listed by
// git, a source-code name) done natively on an entry's relative text, where
// the helpers the criteria calls are still the package's own and nothing
// could tell that they did not run: chat.util.misc's is_not_hidden and
// is_source_code (with the data they read) and git_path_util's predicate.
//
// The guards follow plain_paths.*: they read the world without trusting it
// (exact types, exact-str-keyed dicts, no attribute lookups), the full check
// runs once and again only when a watched namespace or a pinned field
// changed, and anything else declines, so that the criteria is called.
#pragma once

#include <cstdint>
#include <memory>

#include "common/ref.hpp"
#include "directory_viewer/fast/plain_paths.hpp"

namespace dv::criteria {

// What the criteria would say (done: whether it accepts), or generic: call it.
using Verdict = guards::Result<bool>;

// The members of a frozenset of exact str, looked up by text without making a
// str. Holds the frozenset, whose members cannot change.
class TextSet {
  public:
    // False when a member is not an exact str (its own __eq__ could run) or
    // memory runs out; no exception either way.
    bool build(PyObject* frozenset);
    bool contains(const Py_UCS4* text, Py_ssize_t length) const;
    PyObject* source() const { return source_.get(); }

  private:
    struct Slot {
        std::uint64_t hash;
        PyObject* member;  // borrowed from source_; null: empty
    };
    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;
    Ref source_;
};

// The tests for one walk: what they were verified against is held until the
// walk ends.
class RepoTests {
  public:
    RepoTests();
    ~RepoTests();
    RepoTests(const RepoTests&) = delete;
    RepoTests& operator=(const RepoTests&) = delete;

    // The verdict of the repository criteria whose namespace is globals and
    // whose git predicate is predicate, for the relative path made of the last
    // depth items of parts (an exact list of exact str, as a plain path holds
    // it). Generic wherever calling the criteria could tell the difference.
    // Never an error; runs no Python code.
    Verdict run(PyObject* globals, PyObject* predicate, PyObject* parts, Py_ssize_t depth);

  private:
    struct Guards;
    std::unique_ptr<Guards> guards_;
};

}  // namespace dv::criteria
