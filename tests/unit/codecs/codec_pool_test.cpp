// The codecs' worker pool: every task of a run runs once, before the run returns, and with more
// than one thread the tasks really run at the same time.
#include "codec_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Count {
    std::vector<std::atomic<int>> runs;
    std::atomic<unsigned> bad_worker{0};
    unsigned threads;
    explicit Count(unsigned n, unsigned t) : runs(n), threads(t) {}
};

void count_task(void *ctx, unsigned task, unsigned worker)
{
    Count *c = (Count *)ctx;
    c->runs[task]++;
    if (worker >= c->threads)
        c->bad_worker++;
}

TEST(CodecPool, RunsEveryTaskOnceBeforeReturning)
{
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        CodecPool *p = codec_pool_new(threads);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(codec_pool_threads(p), threads);
        for (unsigned tasks : {0u, 1u, 2u, 3u, 17u, 1000u, 5u}) {
            for (int round = 0; round < 20; round++) {
                Count c(tasks, threads);
                codec_pool_run(p, tasks, count_task, &c);
                for (unsigned t = 0; t < tasks; t++)
                    ASSERT_EQ(c.runs[t].load(), 1) << "task " << t;
                EXPECT_EQ(c.bad_worker.load(), 0u);
            }
        }
        codec_pool_free(p);
    }
}

struct Meet {
    std::atomic<int> arrived{0};
    std::atomic<bool> met{false};
};

// Each task waits (a bounded time) for the other to start: they meet only when two threads run
// them at once.
void meet_task(void *ctx, unsigned, unsigned)
{
    Meet *m = (Meet *)ctx;
    m->arrived++;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m->arrived.load() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    if (m->arrived.load() >= 2)
        m->met = true;
}

TEST(CodecPool, TasksRunAtTheSameTimeOnSeveralThreads)
{
    CodecPool *p = codec_pool_new(2);
    ASSERT_NE(p, nullptr);
    for (int round = 0; round < 3; round++) {
        Meet m;
        codec_pool_run(p, 2, meet_task, &m);
        EXPECT_TRUE(m.met.load());
    }
    codec_pool_free(p);
}

} // namespace
