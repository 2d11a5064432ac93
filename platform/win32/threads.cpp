/* Threads, critical sections and condition variables on POSIX threads. */
#include "win32_internal.h"

#include <atomic>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>

using namespace hx_win32;

namespace {

/* A thread's state, shared by its handle and the thread itself: whichever lets go last frees
 * it, so that a handle closed while the thread runs leaves nothing behind. */
struct ThreadState {
    pthread_t id;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    DWORD exit_code;
    std::atomic<int> holders; /* the handle and the running thread */
    std::mutex join_lock;
    bool ended; /* joined: exit_code holds its result */
    bool detached;
};

// fetch_sub returns the count before the subtraction: the first holder to let go sees 2 and leaves
// the state alone, the second sees 1 and deletes it. After this call the caller must not touch t.
void let_go(ThreadState *t)
{
    if (t->holders.fetch_sub(1) == 1)
        delete t;
}

void *thread_main(void *arg)
{
    ThreadState *t = static_cast<ThreadState *>(arg);
    // The result is stored before the thread gives up its hold, since the state may be gone right
    // after let_go.
    t->exit_code = t->routine(t->parameter);
    let_go(t);
    return nullptr;
}

// The pthread objects live inside the callers' own opaque bytes, so these checks keep pthread
// calls from writing past them.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION), "CRITICAL_SECTION too small");
static_assert(sizeof(pthread_cond_t) <= sizeof(CONDITION_VARIABLE), "CONDITION_VARIABLE too small");

pthread_mutex_t *mutex_of(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t *>(cs); }
pthread_cond_t *cond_of(PCONDITION_VARIABLE cv) { return reinterpret_cast<pthread_cond_t *>(cv); }

} // namespace

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t dwStackSize,
                               LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                               DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (!lpStartAddress || dwStackSize != 0 || dwCreationFlags != 0)
        return fail<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    ThreadState *t = new (std::nothrow) ThreadState();
    if (!t)
        return fail<HANDLE>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    Object *o = new_object(Kind::Thread);
    if (!o) {
        delete t;
        return nullptr;
    }
    t->routine = lpStartAddress;
    t->parameter = lpParameter;
    // Both holds are counted before the thread exists: it may finish and let go before
    // pthread_create even returns.
    t->holders = 2;
    /* The new thread inherits the mask: it starts with every signal blocked. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = pthread_create(&t->id, nullptr, thread_main, t);
    // The caller's mask comes back before err is looked at, so success and failure both restore
    // it.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        // No thread started, so nobody else holds the state and it is deleted directly. o->thread
        // has not been set to it yet.
        delete t;
        CloseHandle(o);
        return fail<HANDLE>(nullptr, err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : (DWORD)err);
    }
    o->thread = t;
    // The id is the low 32 bits of the handle's address: 0x7f1234567890 gives 0x34567890.
    if (lpThreadId)
        *lpThreadId = (DWORD)(uintptr_t)o;
    set_error(0);
    return o;
}

extern "C" DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    // Workers are tried first because they accept a time limit; a thread is waited for with
    // pthread_join, which has none.
    if (Object *worker = find_object(hHandle, Kind::Process))
        return wait_for_worker(worker, dwMilliseconds);
    Object *o = lookup(hHandle, Kind::Thread);
    if (!o)
        return WAIT_FAILED;
    if (dwMilliseconds != INFINITE)
        return fail(WAIT_FAILED, ERROR_INVALID_PARAMETER);
    ThreadState *t = static_cast<ThreadState *>(o->thread);
    std::lock_guard<std::mutex> lock(t->join_lock);
    // A thread can be joined only once. Later waits find ended set and return at once, and a
    // simultaneous one blocks on join_lock until the first has joined.
    if (!t->ended) {
        int err = pthread_join(t->id, nullptr);
        if (err != 0)
            return fail(WAIT_FAILED, (DWORD)err);
        t->ended = true;
    }
    return WAIT_OBJECT_0;
}

void hx_win32::free_thread(Object *o)
{
    ThreadState *t = static_cast<ThreadState *>(o->thread);
    o->thread = nullptr;
    if (!t)
        return;
    {
        std::lock_guard<std::mutex> lock(t->join_lock);
        // A joined thread must not be detached as well; one never joined is detached, so that its
        // resources are released when it ends.
        if (!t->ended && !t->detached) {
            pthread_detach(t->id);
            t->detached = true;
        }
    }
    // Called after the lock's scope has closed, because this may delete the state and join_lock
    // with it.
    let_go(t);
}

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so the holder can enter again; each enter then needs its own leave before another
    // thread gets in.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex_of(lpCriticalSection), &attr);
    pthread_mutexattr_destroy(&attr);
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutex_lock(mutex_of(lpCriticalSection));
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutex_unlock(mutex_of(lpCriticalSection));
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutex_destroy(mutex_of(lpCriticalSection));
}

extern "C" void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable)
{
    pthread_cond_init(cond_of(ConditionVariable), nullptr);
}

extern "C" BOOL SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable,
                                         LPCRITICAL_SECTION CriticalSection, DWORD dwMilliseconds)
{
    if (dwMilliseconds != INFINITE)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    // The wait releases one level of the recursive mutex, so the caller should have entered the
    // section exactly once; otherwise it stays locked during the wait.
    int err = pthread_cond_wait(cond_of(ConditionVariable), mutex_of(CriticalSection));
    if (err != 0)
        return fail(FALSE, (DWORD)err);
    return TRUE;
}

extern "C" void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable)
{
    // A wake with no thread waiting is not remembered, so the condition itself must be kept in
    // data guarded by the critical section.
    pthread_cond_signal(cond_of(ConditionVariable));
}

extern "C" void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable)
{
    pthread_cond_broadcast(cond_of(ConditionVariable));
}
