// ThreadSanitizer cannot see inside the distribution's QtCore, which is built
// without it. In ThreadSanitizer builds this file goes into the driver's
// static archive, which the tests link, and makes Qt's mutexes visible to it.
//
// Qt 5: QMutex::lock, tryLock and unlock are out of line in QtCore and hand
// the lock over through futexes, so every access guarded by a QMutex would be
// reported as a race and no lock order could be checked. This file stands in
// for those three functions: each one calls QtCore's own and tells
// ThreadSanitizer what happened to the lock.
//
// Qt 6: lock, tryLock and unlock are inline and annotate themselves when the
// code that includes qmutex.h is built with ThreadSanitizer; only the slow
// paths stay in QtCore, between the annotations. Nothing needs replacing, and
// defining those functions again would not even compile. What remains is to
// make sure the header did switch its annotations on: without them
// ThreadSanitizer would know nothing of the locks, check no lock order, and
// take a hand-over through QtCore's slow path for a race.
// SPDX-License-Identifier: MIT
#include <QMutex>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)

#ifndef QT_BUILDING_UNDER_TSAN
#error "qmutex.h did not switch on its ThreadSanitizer annotations"
#endif

#else

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdlib>

namespace
{

// QtCore's definition of the function with this mangled name.
template <class Fn> Fn qtCore(const char* name)
{
    void* f = dlvsym(RTLD_NEXT, name, "Qt_5");
    if (f == nullptr)
        f = dlsym(RTLD_NEXT, name);
    if (f == nullptr)
        std::abort();
    return reinterpret_cast<Fn>(f);
}

unsigned creationFlags(QMutex* mutex)
{
    return mutex->isRecursive() ? __tsan_mutex_write_reentrant : 0u;
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = qtCore<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    const unsigned flags = creationFlags(this);
    __tsan_mutex_pre_lock(this, flags);
    real(this);
    __tsan_mutex_post_lock(this, flags, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = qtCore<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const unsigned flags = creationFlags(this) | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = real(this, timeout);
    __tsan_mutex_post_lock(this, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = qtCore<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    real(this);
    __tsan_mutex_post_unlock(this, 0);
}

#endif
