#include "codec_pool.h"

#include <atomic>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* How long a thread that ran out of work keeps looking for more before it sleeps. A codec's
 * calls come one after another, with little in between, so a helper that waits this long is
 * still awake for the next call, and neither side pays for a wake-up. */
#define SPIN_NS 300000
#define SPIN_REWEIGH 32

struct CodecHelper {
    CodecPool *pool;
    pthread_t thread;
    unsigned worker;
};

struct CodecPool {
    unsigned threads;        /* wanted, the caller's included */
    unsigned helpers;        /* running */
    bool tried;              /* helpers were started (or failed to start) */
    std::atomic<bool> spins; /* a thread out of work looks for more a while before it sleeps */
    unsigned runs;           /* runs with work for the helpers, for weighing spins afresh */
    pthread_mutex_t lock;
    pthread_cond_t go, done;
    std::atomic<bool> quit;
    std::atomic<unsigned> generation; /* counts the runs that had work for the helpers */
    std::atomic<unsigned> finished;   /* tasks of the current run that are done */
    /* Under the lock: the run in progress, its tasks handed out up to next, and who sleeps. */
    CodecTaskFn fn;
    void *ctx;
    unsigned tasks, next;
    unsigned sleepers;
    bool caller_sleeps;
    CodecHelper helper[CODEC_POOL_MAX_THREADS];
};

unsigned codec_threads_wanted(void)
{
    unsigned n = 0;
    /* By default half the processors: the stage that decodes what an encoder takes runs beside
     * it, and a pool that leaves it a processor may wait for work awake. */
    if (read_count_setting(SETTING_CODEC_THREADS, &n) <= 0)
        n = usable_processors() / 2 > 1 ? usable_processors() / 2 : 1;
    return n > CODEC_POOL_MAX_THREADS ? CODEC_POOL_MAX_THREADS : n;
}

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* Spins until done() holds or SPIN_NS have passed (at once without spinning); returns whether it
 * holds. */
template <class Done> static bool spin_until(const CodecPool *p, Done done)
{
    if (!p->spins.load(std::memory_order_relaxed))
        return done();
    int64_t end = 0;
    for (unsigned i = 0;; i++) {
        if (done())
            return true;
        cpu_relax();
        if ((i & 255) == 255) {
            int64_t t = now_ns();
            if (end == 0)
                end = t + SPIN_NS;
            else if (t >= end)
                return done();
        }
    }
}

/* Takes and runs tasks of the current run until none is left; called and returns with the
 * lock held. */
static void take_tasks(CodecPool *p, unsigned worker)
{
    while (p->next < p->tasks) {
        unsigned t = p->next++;
        CodecTaskFn fn = p->fn;
        void *ctx = p->ctx;
        pthread_mutex_unlock(&p->lock);
        fn(ctx, t, worker);
        pthread_mutex_lock(&p->lock);
        if (p->finished.fetch_add(1) + 1 == p->tasks && p->caller_sleeps)
            pthread_cond_signal(&p->done);
    }
}

static void *helper_main(void *arg)
{
    CodecHelper *h = (CodecHelper *)arg;
    CodecPool *p = h->pool;
    unsigned seen = 0;
    pthread_mutex_lock(&p->lock);
    while (!p->quit) {
        unsigned g = p->generation.load();
        if (g != seen) {
            seen = g;
            take_tasks(p, h->worker);
            continue;
        }
        pthread_mutex_unlock(&p->lock);
        spin_until(p, [&] {
            return p->quit.load(std::memory_order_relaxed) ||
                   p->generation.load(std::memory_order_relaxed) != seen;
        });
        pthread_mutex_lock(&p->lock);
        if (!p->quit && p->generation.load() == seen) {
            p->sleepers++;
            while (!p->quit && p->generation.load() == seen)
                pthread_cond_wait(&p->go, &p->lock);
            p->sleepers--;
        }
    }
    pthread_mutex_unlock(&p->lock);
    return NULL;
}

CodecPool *codec_pool_new(unsigned threads)
{
    CodecPool *p = new (std::nothrow) CodecPool();
    if (!p)
        return NULL;
    p->threads = threads < 1                        ? 1
                 : threads > CODEC_POOL_MAX_THREADS ? CODEC_POOL_MAX_THREADS
                                                    : threads;
    if (p->threads > 1) {
        bool ok = pthread_mutex_init(&p->lock, NULL) == 0;
        if (ok && pthread_cond_init(&p->go, NULL) != 0) {
            pthread_mutex_destroy(&p->lock);
            ok = false;
        }
        if (ok && pthread_cond_init(&p->done, NULL) != 0) {
            pthread_cond_destroy(&p->go);
            pthread_mutex_destroy(&p->lock);
            ok = false;
        }
        /* Without synchronisation the caller works alone. */
        if (!ok)
            p->threads = 1;
    }
    return p;
}

/* Whether a thread out of work may wait awake: the stage that feeds the pool runs beside it,
 * and so may other threads of the process (the decoders of the stream this pool encodes): the
 * helpers spin only where the process's threads running now, the caller and the feeding stage
 * at least, and the helpers leave a processor each. Weighed when the helpers start and every
 * SPIN_REWEIGH runs after, since the decoders' work comes and goes. */
static void weigh_spinning(CodecPool *p, unsigned awake_helpers)
{
    unsigned running = running_threads();
    /* The helpers that are spinning now are among the running threads: counted once. */
    running = running > awake_helpers ? running - awake_helpers : 0;
    p->spins.store((running > 2 ? running : 2) + (p->threads - 1) <= usable_processors(),
                   std::memory_order_relaxed);
}

static void start_helpers(CodecPool *p)
{
    p->tried = true;
    weigh_spinning(p, 0);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned i = 1; i < p->threads; i++) {
        CodecHelper *h = &p->helper[p->helpers];
        h->pool = p;
        h->worker = i;
        if (pthread_create(&h->thread, NULL, helper_main, h) != 0)
            break;
        p->helpers++;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

void codec_pool_free(CodecPool *p)
{
    if (!p)
        return;
    if (p->threads > 1) {
        pthread_mutex_lock(&p->lock);
        p->quit = true;
        pthread_cond_broadcast(&p->go);
        pthread_mutex_unlock(&p->lock);
        for (unsigned i = 0; i < p->helpers; i++)
            pthread_join(p->helper[i].thread, NULL);
        pthread_mutex_destroy(&p->lock);
        pthread_cond_destroy(&p->go);
        pthread_cond_destroy(&p->done);
    }
    delete p;
}

unsigned codec_pool_threads(const CodecPool *p) { return p->threads; }

void codec_pool_run(CodecPool *p, unsigned tasks, CodecTaskFn fn, void *ctx)
{
    if (tasks > 1 && p->threads > 1 && !p->tried)
        start_helpers(p);
    if (tasks < 2 || p->helpers == 0) {
        for (unsigned t = 0; t < tasks; t++)
            fn(ctx, t, 0);
        return;
    }
    pthread_mutex_lock(&p->lock);
    if (++p->runs % SPIN_REWEIGH == 0)
        weigh_spinning(p, p->helpers - p->sleepers);
    p->fn = fn;
    p->ctx = ctx;
    p->tasks = tasks;
    p->next = 0;
    p->finished = 0;
    p->generation.fetch_add(1);
    /* As many sleepers as there are tasks beside the caller's first are woken, no more: the
     * others would only find nothing left. */
    for (unsigned wake = 0; wake < p->sleepers && wake + 1 < tasks; wake++)
        pthread_cond_signal(&p->go);
    take_tasks(p, 0);
    if (p->finished.load() < tasks) {
        pthread_mutex_unlock(&p->lock);
        spin_until(p, [&] { return p->finished.load(std::memory_order_relaxed) == tasks; });
        pthread_mutex_lock(&p->lock);
        p->caller_sleeps = true;
        while (p->finished.load() < tasks)
            pthread_cond_wait(&p->done, &p->lock);
        p->caller_sleeps = false;
    }
    /* Nothing is left to take until the next run. */
    p->tasks = 0;
    p->next = 0;
    pthread_mutex_unlock(&p->lock);
}
