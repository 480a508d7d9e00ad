#include "call_scope.h"

#include <cstdint>

#include "../host/lifecycle.h"
#include "errors.h"
#include "java_ids.h"

kezpy::api::call_scope::call_scope(JNIEnv *env, jobject kept, bool report_stopped) {
    // The ids are filled before the lock is taken: filling them may load
    // classes, which runs Java code.
    const java_ids *java = ids(env);
    if (java == nullptr) return;
    if (!enter_api_call()) {
        if (report_stopped) throw_stopped(env);
        return;
    }
    entered_ = true;
    const auto generation = static_cast<jlong>(interpreter_generation());
    const bool keep = kept != nullptr &&
                      env->GetLongField(kept, java->kept_generation) != generation &&
                      PyGILState_GetThisThreadState() == nullptr;
    gil_ = PyGILState_Ensure();
    if (keep) {
        (void)PyGILState_Ensure();  // the count that keeps the state after the call
        PyThreadState *state = PyGILState_GetThisThreadState();
        note_kept_state(state);
        env->SetLongField(kept, java->kept_state,
                          static_cast<jlong>(reinterpret_cast<std::intptr_t>(state)));
        env->SetLongField(kept, java->kept_generation, generation);
    }
}

kezpy::api::call_scope::~call_scope() {
    if (!entered_) return;
    PyGILState_Release(gil_);
    leave_api_call();
}
