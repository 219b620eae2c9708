// What a change of a built scene (build, sync) owes the other threads that
// query the same scene.
//
// Dr.Jit queues work per thread. A kernel that another thread launched may
// still read the arrays and acceleration structures the change replaces,
// refits or frees, so the change starts once the work every thread has
// queued has run. And the change must not return with its own writes (the
// scatters into the scene's arrays) still queued on its thread: another
// thread that reads such an array meets it half-done (Dr.Jit aborts the
// process on a "dirty" variable, or refuses to evaluate it), and should the
// changing thread end first, Dr.Jit's shutdown frees what it left queued
// after it has released the main thread's state, which crashes the process
// at exit.
#pragma once

#include <drjit-core/jit.h>

namespace zarn {

class SceneChange {
public:
    SceneChange() { jit_sync_device(); }
    /// A change that throws part-way runs what it queued as well.
    ~SceneChange() {
        if (finished_)
            return;
        try {
            finish();
        } catch (...) {
            // The change's own error is the one the caller sees.
        }
    }
    SceneChange(const SceneChange &) = delete;
    SceneChange &operator=(const SceneChange &) = delete;

    /// Runs the writes queued on this thread and waits for them.
    void finish() {
        finished_ = true;
        jit_eval();
        jit_sync_thread();
    }

private:
    bool finished_ = false;
};

} // namespace zarn
