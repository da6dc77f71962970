/*
 * Sets the core size limit to 0 and makes the process not dumpable, except when the compiler
 * reports an address or thread sanitizer.
 */
#include "qorProcessGuard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QOR_SANITIZED 1
#endif
#endif

void KeepMemoryPrivate() {
#if !defined(QOR_SANITIZED)
  const rlimit lNoCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &lNoCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}
