/* A small pool of helper threads for codecs whose work on one conversion call splits into
 * independent tasks. The calling thread works too, and a call returns only when every task is
 * done, so conversions stay synchronous. */
#ifndef HALVEX_CODECS_CODEC_POOL_H
#define HALVEX_CODECS_CODEC_POOL_H

#include "processors.h"

#define CODEC_POOL_MAX_THREADS MOST_THREADS

typedef struct CodecPool CodecPool;

/* What a task runs: task is 0..tasks-1, worker (0..threads-1) tells the thread running it, so
 * each thread can have scratch memory of its own. */
typedef void (*CodecTaskFn)(void *ctx, unsigned task, unsigned worker);

/* Threads a codec stream may use at once: HALVEX_CODEC_THREADS when set, else half the
 * processors the process may use (at least one). */
unsigned codec_threads_wanted(void);

/* A pool of up to `threads` threads in all, the caller's included; the helpers start at the
 * first run that has work for them, with every signal blocked so that signals stay with the
 * caller. A thread out of work waits a little for more before it sleeps, but only where the
 * pool's threads, the stage that feeds them and the process's other running threads (weighed
 * from time to time) leave a processor each; otherwise it sleeps at once and leaves the processor
 * to the others. Null when out of memory. */
CodecPool *codec_pool_new(unsigned threads);

/* Stops and joins the helpers. */
void codec_pool_free(CodecPool *p);

/* Threads the pool may use (workers 0..threads-1). */
unsigned codec_pool_threads(const CodecPool *p);

/* Runs fn for every task and returns when all have finished. Tasks are taken in order by
 * whichever thread is free; with one thread, or when helpers cannot be started, the caller
 * runs them all. */
void codec_pool_run(CodecPool *p, unsigned tasks, CodecTaskFn fn, void *ctx);

#endif
