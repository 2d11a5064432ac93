/* File mappings: a mapping object holds its file's descriptor; views are mmap regions. */
#include "win32_internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

using namespace hx_win32;

// Maps files read-only in separate steps: a mapping object records the file's size when it is
// created, and each view is checked against that size before mmap. The views table keeps every
// view's length by its start address, because munmap needs a length and UnmapViewOfFile is given
// only the address. A view outlives its mapping object's descriptor, as mmap regions do.
static std::mutex views_mutex;
static std::unordered_map<uintptr_t, size_t> &views()
{
    static std::unordered_map<uintptr_t, size_t> live;
    return live;
}

extern "C" HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect,
                                     DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR)
{
    Object *f = lookup(hFile, Kind::File);
    if (!f)
        return nullptr;
    // A maximum size must be 0, which stands for the whole file.
    if (flProtect != PAGE_READONLY || dwMaximumSizeHigh || dwMaximumSizeLow)
        return fail<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    if (!allow_call(&Faults::file_mapping))
        return fail<HANDLE>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return fail<HANDLE>(nullptr, (DWORD)errno);
    // mmap refuses a length of 0, so an empty file fails here with an error of its own.
    if (st.st_size == 0)
        return fail<HANDLE>(nullptr, ERROR_FILE_INVALID);
    /* The mapping keeps the file open on its own, as long as it lives. */
    int fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fail<HANDLE>(nullptr, (DWORD)errno);
    Object *m = new_object(Kind::Mapping);
    if (!m) {
        close(fd);
        return nullptr;
    }
    m->fd = fd;
    m->size = (uint64_t)st.st_size;
    m->sequential = f->sequential;
    set_error(0);
    return m;
}

extern "C" LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                size_t dwNumberOfBytesToMap)
{
    Object *m = lookup(hFileMappingObject, Kind::Mapping);
    if (!m)
        return nullptr;
    uint64_t offset = ((uint64_t)dwFileOffsetHigh << 32) | dwFileOffsetLow;
    long page = sysconf(_SC_PAGESIZE);
    // With 4096-byte pages and a size of 10000, offsets 0, 4096 and 8192 pass. An offset below the
    // size also keeps the subtractions that follow from wrapping.
    if (dwDesiredAccess != FILE_MAP_READ || offset >= m->size || (page > 0 && offset % page))
        return fail<LPVOID>(nullptr, ERROR_INVALID_PARAMETER);
    // Zero asks for the rest of the file: offset 8192 of 10000 gives 1808 bytes.
    size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : (size_t)(m->size - offset);
    // Compared with the remainder, since offset + length could overflow.
    if (length > m->size - offset)
        return fail<LPVOID>(nullptr, ERROR_INVALID_PARAMETER);
    void *p = mmap(nullptr, length, PROT_READ, MAP_SHARED, m->fd, (off_t)offset);
    if (p == MAP_FAILED)
        return fail<LPVOID>(nullptr, (DWORD)errno);
    if (m->sequential)
        madvise(p, length, MADV_SEQUENTIAL);
    {
        std::lock_guard<std::mutex> lock(views_mutex);
        views()[(uintptr_t)p] = length;
    }
    set_error(0);
    return p;
}

extern "C" BOOL UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    size_t length;
    {
        std::lock_guard<std::mutex> lock(views_mutex);
        auto it = views().find((uintptr_t)lpBaseAddress);
        if (it == views().end())
            return fail(FALSE, ERROR_INVALID_PARAMETER);
        length = it->second;
        // The entry goes before munmap: once unmapped, the address could be handed to another
        // thread's view, whose new entry would then be erased.
        views().erase(it);
    }
    if (munmap(const_cast<void *>(lpBaseAddress), length) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}
