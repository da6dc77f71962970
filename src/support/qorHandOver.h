#pragma once
// Hand-overs through Qt's event queue. Qt Core is not built with
// ThreadSanitizer, so the lock under which a posted event passes from one
// thread to another is invisible to it, and whatever the receiving thread
// reads of what the posting thread made looks like a race. These two calls
// state the order the queue guarantees: everything before HandOverRelease(p)
// on the posting thread happens before everything after HandOverAcquire(p) on
// the receiving thread. Outside ThreadSanitizer builds they are empty.

#if defined(__SANITIZE_THREAD__)
#define QOR_TSAN_HAND_OVER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOR_TSAN_HAND_OVER 1
#endif
#endif

#ifdef QOR_TSAN_HAND_OVER
#include <sanitizer/tsan_interface.h>
inline void HandOverRelease(const void* ppToken) { __tsan_release(const_cast<void*>(ppToken)); }
inline void HandOverAcquire(const void* ppToken) { __tsan_acquire(const_cast<void*>(ppToken)); }
#else
inline void HandOverRelease(const void*) {}
inline void HandOverAcquire(const void*) {}
#endif
