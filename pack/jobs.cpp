#include "jobs.h"

#include "processors.h"
#include "walk.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "descriptor_messages.h"

void play_transcript(const Transcript &t)
{
    for (const auto &p : t.parts) {
        if (p.first == 2) {
            fflush(stdout);
            fputs(p.second.c_str(), stderr);
        } else {
            fputs(p.second.c_str(), stdout);
        }
    }
    fflush(stdout);
}

namespace {

struct Worker {
    pid_t pid;
    int fd;   /* the run's end of the socket */
    int busy; /* the index of the file it packs; -1: none */
};

/* A file held back until a second one shows that workers are worth starting. */
struct Held {
    int dir_fd = -1;
    std::string name, shown, key;
    int found = 0;
};

const unsigned kMaxWorkers = 256;
Worker workers[kMaxWorkers];
/* Written by the run only, read by the signal handler. */
volatile sig_atomic_t worker_count = 0;
unsigned wanted = 0;
PackJobFn pack_fn;
PlayedFn played_fn;
void *pack_ctx;
unsigned next_index = 0; /* the index of the next place in the list */
unsigned next_played = 0;
std::map<unsigned, Transcript> finished; /* transcripts waiting for their turn */
/* The output key and the shown path of each file given out and not played. */
std::map<unsigned, std::pair<std::string, std::string>> in_work;
Held held;
bool holding = false;
bool started = false;

/* ---- messages: SOCK_SEQPACKET, one message per job and per transcript ---------------------- */

void put_u32(std::string *b, uint32_t v) { b->append((const char *)&v, 4); }

uint32_t get_u32(const char *&p, const char *end, bool *ok)
{
    uint32_t v = 0;
    if (end - p < 4) {
        *ok = false;
        return 0;
    }
    memcpy(&v, p, 4);
    p += 4;
    return v;
}

std::string get_bytes(const char *&p, const char *end, uint32_t n, bool *ok)
{
    if ((uint32_t)(end - p) < n) {
        *ok = false;
        return std::string();
    }
    std::string s(p, n);
    p += n;
    return s;
}

/* Sends bytes, with fd attached when fd >= 0. */
bool send_message(int sock, const std::string &bytes, int fd)
{
    return send_with_descriptors(sock, bytes.data(), bytes.size(), &fd, fd >= 0 ? 1 : 0) ==
           (ssize_t)bytes.size();
}

/* Receives one message (and a descriptor that came with it into *fd, else -1); false when the
 * other end has gone. */
bool receive_message(int sock, std::string *bytes, int *fd)
{
    *fd = -1;
    ssize_t size = next_message_size(sock);
    if (size <= 0)
        return false;
    bytes->resize((size_t)size);
    int fds[MESSAGE_DESCRIPTORS_MAX], nfds = 0;
    ssize_t n = receive_with_descriptors(sock, &(*bytes)[0], (size_t)size, 0, fds, &nfds);
    for (int i = n == size ? 1 : 0; i < nfds; i++)
        close(fds[i]);
    if (n != size)
        return false;
    if (nfds > 0)
        *fd = fds[0];
    return true;
}

std::string encode_transcript(uint32_t index, const Transcript &t)
{
    std::string b;
    put_u32(&b, index);
    put_u32(&b, (uint32_t)t.failed);
    put_u32(&b, (uint32_t)t.written.size());
    b += t.written;
    put_u32(&b, (uint32_t)t.parts.size());
    for (const auto &p : t.parts) {
        put_u32(&b, (uint32_t)p.first);
        put_u32(&b, (uint32_t)p.second.size());
        b += p.second;
    }
    return b;
}

bool decode_transcript(const std::string &b, uint32_t *index, Transcript *t)
{
    const char *p = b.data(), *end = b.data() + b.size();
    bool ok = true;
    *index = get_u32(p, end, &ok);
    t->failed = (int)get_u32(p, end, &ok);
    t->written = get_bytes(p, end, get_u32(p, end, &ok), &ok);
    uint32_t parts = get_u32(p, end, &ok);
    for (uint32_t i = 0; ok && i < parts; i++) {
        int stream = (int)get_u32(p, end, &ok);
        std::string text = get_bytes(p, end, get_u32(p, end, &ok), &ok);
        t->parts.emplace_back(stream, text);
    }
    return ok && p == end;
}

/* ---- a worker's side ---------------------------------------------------------------------- */

[[noreturn]] void worker_main(int sock)
{
    for (;;) {
        std::string job;
        int dir_fd;
        if (!receive_message(sock, &job, &dir_fd))
            _exit(0);
        const char *p = job.data(), *end = job.data() + job.size();
        bool ok = true;
        uint32_t index = get_u32(p, end, &ok);
        int found = (int)get_u32(p, end, &ok);
        std::string name = get_bytes(p, end, get_u32(p, end, &ok), &ok);
        std::string shown = get_bytes(p, end, get_u32(p, end, &ok), &ok);
        Transcript t;
        if (ok)
            pack_fn(pack_ctx, dir_fd < 0 ? AT_FDCWD : dir_fd, name.c_str(), shown, found, &t);
        if (dir_fd >= 0)
            close(dir_fd);
        if (!ok || !send_message(sock, encode_transcript(index, t), -1))
            _exit(1);
    }
}

/* ---- the run's side ----------------------------------------------------------------------- */

/* Starts one more worker; false when it cannot be. */
bool start_worker(void)
{
    if ((unsigned)worker_count >= wanted)
        return false;
    int ends[2];
    if (open_message_pair(ends, 1) != 0)
        return false;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        /* The other workers' sockets are theirs: their end must close when the run's does. */
        for (int i = 0; i < worker_count; i++)
            close(workers[i].fd);
        worker_count = 0;
        close(ends[0]);
        /* A worker's threads (the encoders of a long WAV) get its share of the processors. */
        unsigned share = usable_processors() / wanted;
        limit_usable_processors(share ? share : 1);
        worker_main(ends[1]);
    }
    close(ends[1]);
    workers[worker_count] = Worker{pid, ends[0], -1};
    worker_count = worker_count + 1;
    return true;
}

void store(unsigned index, const Transcript &t) { finished[index] = t; }

/* Plays every transcript whose turn has come. */
void play_ready(void)
{
    for (;;) {
        auto it = finished.find(next_played);
        if (it == finished.end())
            return;
        play_transcript(it->second);
        if (played_fn)
            played_fn(pack_ctx, it->second);
        in_work.erase(next_played);
        finished.erase(it);
        next_played++;
    }
}

/* A worker that has gone: the file it had fails, said so at its turn. */
void worker_lost(Worker *w)
{
    close(w->fd);
    w->fd = -1;
    int status = 0;
    while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {
    }
    w->pid = 0;
    if (w->busy >= 0) {
        /* Its output, unnamed or not yet in place, went with it. */
        Transcript t;
        t.failed = 1;
        std::string why = WIFSIGNALED(status) ? std::string("the worker packing it ended by ") +
                                                    strsignal(WTERMSIG(status))
                                              : std::string("the worker packing it ended");
        t.parts.emplace_back(2, printable(in_work[(unsigned)w->busy].second) + ": error: " + why +
                                    "\n");
        store((unsigned)w->busy, t);
        w->busy = -1;
    }
}

/* Waits for at least one worker to send a transcript, takes every one that came, and plays
 * those whose turn has come. */
void collect(void)
{
    struct pollfd fds[kMaxWorkers];
    int idx[kMaxWorkers];
    int n = 0;
    for (int i = 0; i < worker_count; i++) {
        if (workers[i].busy >= 0 && workers[i].fd >= 0) {
            fds[n].fd = workers[i].fd;
            fds[n].events = POLLIN;
            fds[n].revents = 0;
            idx[n++] = i;
        }
    }
    if (n == 0)
        return;
    while (poll(fds, (nfds_t)n, -1) < 0 && errno == EINTR) {
    }
    for (int k = 0; k < n; k++) {
        if (fds[k].revents == 0)
            continue;
        Worker *w = &workers[idx[k]];
        std::string bytes;
        int fd;
        uint32_t index;
        Transcript t;
        if (!receive_message(w->fd, &bytes, &fd) || !decode_transcript(bytes, &index, &t) ||
            index != (uint32_t)w->busy) {
            if (fd >= 0)
                close(fd);
            worker_lost(w);
            continue;
        }
        store(index, t);
        w->busy = -1;
    }
    play_ready();
}

Worker *idle_worker(void)
{
    for (;;) {
        for (int i = 0; i < worker_count; i++) {
            if (workers[i].fd >= 0 && workers[i].busy < 0)
                return &workers[i];
        }
        if (start_worker())
            continue;
        bool any_busy = false;
        for (int i = 0; i < worker_count; i++)
            any_busy |= workers[i].fd >= 0 && workers[i].busy >= 0;
        if (!any_busy)
            return nullptr;
        collect();
    }
}

/* Gives a file to a worker, or packs it here when none can be had. */
void give_out(int dir_fd, const std::string &name, const std::string &shown, int found,
              const std::string &key)
{
    unsigned index = next_index++;
    in_work[index] = std::make_pair(key, shown);
    Worker *w = idle_worker();
    if (w != nullptr) {
        std::string job;
        put_u32(&job, index);
        put_u32(&job, (uint32_t)found);
        put_u32(&job, (uint32_t)name.size());
        job += name;
        put_u32(&job, (uint32_t)shown.size());
        job += shown;
        if (send_message(w->fd, job, dir_fd)) {
            w->busy = (int)index;
            return;
        }
        worker_lost(w);
    }
    Transcript t;
    pack_fn(pack_ctx, dir_fd, name.c_str(), shown, found, &t);
    store(index, t);
    play_ready();
}

void give_out_held(void)
{
    if (!holding)
        return;
    holding = false;
    give_out(held.dir_fd, held.name, held.shown, held.found, held.key);
    close(held.dir_fd);
    held = Held();
}

} // namespace

void jobs_begin(unsigned count, PackJobFn pack, PlayedFn played, void *ctx)
{
    wanted = count > kMaxWorkers ? kMaxWorkers : count;
    pack_fn = pack;
    played_fn = played;
    pack_ctx = ctx;
}

void jobs_visit(int dir_fd, const char *name, const std::string &shown, int found,
                const std::string &key)
{
    if (!started && !holding && next_index == next_played) {
        /* Perhaps the only file: held until another one comes. */
        int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            held.dir_fd = fd;
            held.name = name;
            held.shown = shown;
            held.found = found;
            held.key = key;
            holding = true;
            return;
        }
    }
    started = true;
    give_out_held();
    give_out(dir_fd, name, shown, found, key);
}

void jobs_note(const Transcript &t)
{
    give_out_held();
    unsigned index = next_index++;
    in_work[index] = std::make_pair(std::string(), std::string());
    store(index, t);
    play_ready();
}

void jobs_wait_for_key(const std::string &key)
{
    if (holding && held.key == key)
        give_out_held();
    for (;;) {
        bool waiting = false;
        for (const auto &w : in_work)
            waiting |= w.second.first == key;
        if (!waiting)
            return;
        collect();
    }
}

void jobs_end(void)
{
    if (holding) {
        /* A single file: packed here, as without workers. */
        holding = false;
        Transcript t;
        pack_fn(pack_ctx, held.dir_fd, held.name.c_str(), held.shown, held.found, &t);
        close(held.dir_fd);
        store(next_index++, t);
        play_ready();
    }
    while (next_played < next_index)
        collect();
    for (int i = 0; i < worker_count; i++) {
        if (workers[i].fd >= 0)
            worker_lost(&workers[i]);
    }
    worker_count = 0;
}

void jobs_signal_workers(int sig)
{
    for (int i = 0; i < worker_count; i++) {
        if (workers[i].pid > 0)
            kill(workers[i].pid, sig);
    }
}
