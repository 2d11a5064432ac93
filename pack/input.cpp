#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "file_identity.h"

/* The mapping of the current input, for the SIGBUS handler; 0 when none is mapped. */
static volatile uintptr_t map_begin, map_end;
static volatile sig_atomic_t cut_short;
static uintptr_t page_size;

/* A read past the end of a file that shrank: zero bytes are mapped from the faulting page to
 * the end of the mapping, so the read completes, and the input is marked cut short. A fault
 * elsewhere ends the process as the signal would. */
static void on_bus(int, siginfo_t *info, void *)
{
    uintptr_t at = (uintptr_t)info->si_addr;
    if (map_begin && at >= map_begin && at < map_end) {
        // MAP_FIXED needs a page boundary: with 4096-byte pages, a fault at 0x5123 is rounded down
        // to 0x5000.
        uintptr_t page = at & ~(page_size - 1);
        if (mmap((void *)page, map_end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0) != MAP_FAILED) {
            cut_short = 1;
            return;
        }
    }
    // Returning repeats the faulting access, which now meets the default action.
    signal(SIGBUS, SIG_DFL);
}

void input_install_handler(void)
{
    page_size = (uintptr_t)sysconf(_SC_PAGESIZE);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

int name_leads_to(int dir_fd, const char *name, const struct stat *st)
{
    FileIdentity was, now;
    file_identity_of_stat(st, &was);
    return file_identity_at(dir_fd, name, &now) && same_file(&now, &was);
}

int input_open(int dir_fd, const char *name, int flags, InputFile *in, InputRefusal *refusal,
               std::string *error)
{
    memset(in, 0, sizeof *in);
    in->fd = -1;
    *refusal = INPUT_REFUSED;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the regular-file check
    // below could refuse it.
    int fd = openat(dir_fd, name,
                    O_RDONLY | O_NONBLOCK | O_CLOEXEC | (flags & INPUT_FOLLOW ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT)
            *refusal = INPUT_GONE;
        *error = errno == ELOOP ? "a symbolic link: not followed"
                                : std::string("cannot open: ") + strerror(errno);
        return 0;
    }
    if (fstat(fd, &in->st) != 0 || !S_ISREG(in->st.st_mode)) {
        *error = "not a regular file";
        close(fd);
        return 0;
    }
    if ((flags & INPUT_LOCK) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            *refusal = INPUT_HELD;
        *error = errno == EWOULDBLOCK ? "being packed by another run"
                                      : std::string("cannot lock: ") + strerror(errno);
        close(fd);
        return 0;
    }
    if ((flags & INPUT_LOCK) && !name_leads_to(dir_fd, name, &in->st)) {
        *refusal = INPUT_GONE;
        *error = "deleted or replaced by another run";
        close(fd);
        return 0;
    }
    in->fd = fd;
    in->size = (uint64_t)in->st.st_size;
    // mmap refuses a length of 0, so an empty file succeeds here with bytes still null.
    if (in->size == 0)
        return 1;
    void *m = mmap(nullptr, in->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
        *error = std::string("cannot read: ") + strerror(errno);
        close(fd);
        in->fd = -1;
        return 0;
    }
    in->bytes = (const uint8_t *)m;
    cut_short = 0;
    // Rounded up to whole pages: 5000 bytes cover 8192 with 4096-byte pages. map_begin is set
    // last, since a nonzero value tells on_bus that both bounds are valid.
    map_end = (uintptr_t)m + ((in->size + page_size - 1) & ~(uint64_t)(page_size - 1));
    map_begin = (uintptr_t)m;
    return 1;
}

void input_release_from(InputFile *in, uint64_t off)
{
    in->releasing = 1;
    in->released = off & ~(uint64_t)(page_size - 1);
}

int input_copy(InputFile *in, void *dst, uint64_t off, size_t n)
{
    memcpy(dst, in->bytes + off, n);
    if (cut_short)
        return 0;
    // Only whole pages behind the reading position are dropped: with 4096-byte pages, released at
    // 4096 and a copy ending at 10000, bytes 4096 to 8191 go and the page holding byte 10000
    // stays.
    uint64_t end = (off + n) & ~(uint64_t)(page_size - 1);
    if (in->releasing && end > in->released) {
        madvise((void *)(in->bytes + in->released), end - in->released, MADV_DONTNEED);
        in->released = end;
    }
    return 1;
}

int input_cut_short(void) { return cut_short; }

int input_unchanged(const InputFile *in, int dir_fd, const char *name)
{
    FileIdentity was, now;
    file_identity_of_stat(&in->st, &was);
    return file_identity_at(dir_fd, name, &now) && same_file_unchanged(&now, &was);
}

void input_close(InputFile *in)
{
    if (in->bytes) {
        // Cleared before munmap, so that on_bus cannot map zeros over addresses that may by then
        // belong to something else.
        map_begin = 0;
        munmap((void *)in->bytes, in->size);
    }
    if (in->fd >= 0)
        close(in->fd);
    in->bytes = nullptr;
    in->fd = -1;
}
