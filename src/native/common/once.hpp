// The one way a step says it is done already.
#pragma once

namespace dv {

// Runs step (0 or -1 with an exception set, like the C API) unless it
// succeeded before in this process. A failed step stays undone, so the next
// import runs it again.
template <class Step>
int run_once(bool& done, Step step) {
    if (done) return 0;
    if (step() < 0) return -1;
    done = true;
    return 0;
}

}  // namespace dv
