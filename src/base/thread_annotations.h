// Clang's thread-safety attributes, so lock rules are checked by the
// compiler (clang -Wthread-safety) instead of living in comments. They
// expand to nothing under other compilers.
#pragma once

#if defined(__clang__)
// Clang accepts each analysis attribute in GNU __attribute__ form.
#define MK_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Other compilers see an empty expansion, so annotated code still builds.
#define MK_THREAD_ANNOTATION(x)
#endif

// Marks a class, such as a mutex wrapper, as a capability; x names its kind in diagnostics.
#define MK_CAPABILITY(x) MK_THREAD_ANNOTATION(capability(x))
// For RAII guards whose constructor acquires and whose destructor releases.
#define MK_SCOPED_CAPABILITY MK_THREAD_ANNOTATION(scoped_lockable)
#define MK_GUARDED_BY(x) MK_THREAD_ANNOTATION(guarded_by(x))
// Guards the object a pointer member points to, not the pointer itself.
#define MK_PT_GUARDED_BY(x) MK_THREAD_ANNOTATION(pt_guarded_by(x))
#define MK_REQUIRES(...) MK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MK_REQUIRES_SHARED(...) MK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define MK_ACQUIRE(...) MK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MK_ACQUIRE_SHARED(...) MK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define MK_RELEASE(...) MK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MK_RELEASE_SHARED(...) MK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define MK_RELEASE_GENERIC(...) MK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The caller must not already hold the capability, as when the function takes it itself.
#define MK_EXCLUDES(...) MK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define MK_ASSERT_CAPABILITY(x) MK_THREAD_ANNOTATION(assert_capability(x))
#define MK_ASSERT_SHARED_CAPABILITY(x) MK_THREAD_ANNOTATION(assert_shared_capability(x))
#define MK_RETURN_CAPABILITY(x) MK_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function whose locking it cannot follow.
#define MK_NO_THREAD_SAFETY_ANALYSIS MK_THREAD_ANNOTATION(no_thread_safety_analysis)
