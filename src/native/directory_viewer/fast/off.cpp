// The entry points of the pathlib short cuts that this build's wing does not
// give (fast.hpp's table), or all of them in a build without a wing (a
// version without one, or DV_PATHLIB=0): pathlib is never taken for known
// there, so every caller goes the generic way. The few that a caller could
// still reach do what Python does.
#include "common/guards/decline_log.hpp"
#include "directory_viewer/fast/fast.hpp"

namespace dv {
#if !DV_FAST_PATHS
namespace plain {

bool pathlib_unchanged() {
    return false;
}
bool is_plain(PyObject*) {
    return false;
}
bool is_plain_instance_attribute(PyObject*, PyObject*) {
    return false;
}
Result<void> Root::set(PyObject*) {
    return {};
}
Result<Py_ssize_t> relative_depth(const Root&, PyObject*) {
    return {};
}
void prefetch_for_depth(const Root&, PyObject* const*, Py_ssize_t, Py_ssize_t) {}
PyObject* parts_list(PyObject*) {
    return nullptr;
}
Result<Ref> relative_path(const Root&, PyObject*) {
    return {};
}
Result<Ref> equality_key(PyObject*) {
    return {};
}
Result<bool> file_test(PyObject*, FileTest) {
    return {};
}
Result<Py_hash_t> hash(PyObject* path) {
    const Py_hash_t h = PyObject_Hash(path);
    return h == -1 ? Result<Py_hash_t>::error() : Result<Py_hash_t>::done(h);
}
Result<Ref> str(PyObject* path) {
    Ref text = Ref::steal(PyObject_Str(path));
    return text ? Result<Ref>::done(std::move(text)) : Result<Ref>::error();
}
Result<Ref> parent(PyObject*) {
    return {};
}
Result<Ref> name(PyObject*) {
    return {};
}
Result<bool> less(PyObject*, PyObject*) {
    return {};
}

}  // namespace plain
#endif  // !DV_FAST_PATHS

#if !DV_FAST_WALK
PlainWalk::~PlainWalk() = default;

plain::Result<void> PlainWalk::start(PyObject*, PyObject*) {
    return {};
}

Ref PlainWalk::next() {
    return {};
}
#endif  // !DV_FAST_WALK

#if !DV_FAST_CRITERIA
namespace criteria {

struct RepoTests::Guards {};
RepoTests::RepoTests() = default;
RepoTests::~RepoTests() = default;
Verdict RepoTests::run(PyObject*, PyObject*, PyObject*, Py_ssize_t) {
    return Verdict::generic();
}

}  // namespace criteria
#endif  // !DV_FAST_CRITERIA

#if !DV_FAST_CONTRACT
void fast::share_decline_log() {
    guards::share_decline_log();
}
#endif

}  // namespace dv
