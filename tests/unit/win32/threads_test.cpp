/* Threads, and the critical sections and condition variables they hand work over with. */
#include "win32.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>

namespace {

/* Counts handed from one thread to another under one lock. */
struct Handover {
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    DWORD offered = 0; /* by the main thread */
    DWORD taken = 0;   /* by the worker */
    bool finished = false;
    bool signals_blocked = false;
};

DWORD take_everything(LPVOID p)
{
    Handover *h = static_cast<Handover *>(p);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    h->signals_blocked =
        sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGXFSZ);
    EnterCriticalSection(&h->lock);
    for (;;) {
        while (h->taken == h->offered && !h->finished)
            SleepConditionVariableCS(&h->changed, &h->lock, INFINITE);
        if (h->taken == h->offered)
            break;
        h->taken = h->offered;
        WakeAllConditionVariable(&h->changed);
    }
    LeaveCriticalSection(&h->lock);
    return 0;
}

/* The worker takes each count the main thread offers, the main thread waits for it, and the
 * worker ends once told; the wait on its handle returns after it ended. It starts with the
 * signals blocked, so they stay with the main thread. */
TEST(Threads, CountsAreHandedOverUnderOneLock)
{
    Handover h;
    InitializeCriticalSection(&h.lock);
    InitializeConditionVariable(&h.changed);
    HANDLE t = CreateThread(nullptr, 0, take_everything, &h, 0, nullptr);
    ASSERT_NE(t, nullptr);
    for (DWORD count = 1; count <= 1000; count++) {
        EnterCriticalSection(&h.lock);
        h.offered = count;
        WakeAllConditionVariable(&h.changed);
        while (h.taken != count)
            SleepConditionVariableCS(&h.changed, &h.lock, INFINITE);
        LeaveCriticalSection(&h.lock);
    }
    EnterCriticalSection(&h.lock);
    h.finished = true;
    WakeAllConditionVariable(&h.changed);
    LeaveCriticalSection(&h.lock);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0) << "an ended thread stays ended";
    EXPECT_TRUE(h.signals_blocked);
    EXPECT_EQ(h.taken, 1000u);
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_FAILED) << "a closed handle is refused";
    DeleteCriticalSection(&h.lock);
}

/* Closing the handle of a running thread does not stop it; it ends when its work does. */
TEST(Threads, AClosedHandleLeavesTheThreadRunning)
{
    /* Outlives the test: the thread may still leave the lock after the test has ended. */
    static Handover h;
    InitializeCriticalSection(&h.lock);
    InitializeConditionVariable(&h.changed);
    HANDLE t = CreateThread(nullptr, 0, take_everything, &h, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(CloseHandle(t));
    EnterCriticalSection(&h.lock);
    h.offered = 7;
    WakeAllConditionVariable(&h.changed);
    while (h.taken != 7)
        SleepConditionVariableCS(&h.changed, &h.lock, INFINITE);
    h.finished = true;
    WakeAllConditionVariable(&h.changed);
    LeaveCriticalSection(&h.lock);
    EXPECT_EQ(h.taken, 7u);
}

TEST(Threads, RefusedCalls)
{
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), INFINITE), WAIT_FAILED);
    Handover h;
    InitializeCriticalSection(&h.lock);
    InitializeConditionVariable(&h.changed);
    h.finished = true;
    HANDLE t = CreateThread(nullptr, 0, take_everything, &h, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_FAILED) << "only an unbounded wait";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
    /* The lock may be entered again by the thread that holds it. */
    EnterCriticalSection(&h.lock);
    EnterCriticalSection(&h.lock);
    LeaveCriticalSection(&h.lock);
    LeaveCriticalSection(&h.lock);
    DeleteCriticalSection(&h.lock);
}

} // namespace
