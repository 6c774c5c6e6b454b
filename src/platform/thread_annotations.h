// Clang's thread-safety attributes; empty for other compilers.
#ifndef WEXA_PLATFORM_THREAD_ANNOTATIONS_H_
#define WEXA_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define WEXA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WEXA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) WEXA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY WEXA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) WEXA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) WEXA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) WEXA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) WEXA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) WEXA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) WEXA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) WEXA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) WEXA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS WEXA_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // WEXA_PLATFORM_THREAD_ANNOTATIONS_H_
