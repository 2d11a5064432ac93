/* Global memory: zero-filled heap blocks whose handle is their pointer. A registry of live
 * blocks lets GlobalHandle tell the layer's own pointers from any other. */
#include "win32_internal.h"

#include <mutex>
#include <stdlib.h>
#include <unordered_set>

using namespace hx_win32;

namespace {

// Each block is one calloc region, this header followed by the caller's bytes, and the handle
// points just past the header. GlobalAlloc registers that pointer, the lock, unlock and handle
// calls only test that it is registered, and GlobalFree unregisters it before stepping back to the
// header. The 16-byte alignment makes the header's size a multiple of 16, so the caller's bytes
// stay as aligned as the region.
struct alignas(16) BlockHeader {
    uint64_t magic;
    size_t size;
};
constexpr uint64_t kBlockMagic = 0x48582d474c4f4241ull; /* "HX-GLOBA" */

std::mutex blocks_mutex;
std::unordered_set<const void *> &blocks()
{
    static std::unordered_set<const void *> live;
    return live;
}

bool is_block(const void *p)
{
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(blocks_mutex);
    return blocks().count(p) != 0;
}

} // namespace

extern "C" HGLOBAL GlobalAlloc(UINT uFlags, size_t dwBytes)
{
    if (uFlags & ~GMEM_ZEROINIT) /* only fixed memory exists */
        return fail<HGLOBAL>(nullptr, ERROR_INVALID_PARAMETER);
    // Without the size limit the sum passed to calloc could wrap to a tiny region, too small even
    // for the header.
    if (!allow_call(&Faults::global_alloc) || dwBytes > SIZE_MAX - sizeof(BlockHeader))
        return fail<HGLOBAL>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    /* Every block is zero-filled, asked for or not. */
    BlockHeader *h = static_cast<BlockHeader *>(calloc(1, sizeof(BlockHeader) + dwBytes));
    if (!h)
        return fail<HGLOBAL>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    h->magic = kBlockMagic;
    h->size = dwBytes;
    void *p = h + 1;
    {
        std::lock_guard<std::mutex> lock(blocks_mutex);
        blocks().insert(p);
    }
    return p;
}

// Blocks never move, so no lock count is kept and the handle itself is the address.
extern "C" LPVOID GlobalLock(HGLOBAL hMem)
{
    if (!is_block(hMem))
        return fail<LPVOID>(nullptr, ERROR_INVALID_HANDLE);
    return hMem;
}

extern "C" HGLOBAL GlobalHandle(LPCVOID pMem)
{
    if (!is_block(pMem))
        return fail<HGLOBAL>(nullptr, ERROR_INVALID_HANDLE);
    return const_cast<void *>(pMem);
}

extern "C" BOOL GlobalUnlock(HGLOBAL hMem)
{
    if (!is_block(hMem))
        return fail(FALSE, ERROR_INVALID_HANDLE);
    return TRUE;
}

extern "C" HGLOBAL GlobalFree(HGLOBAL hMem)
{
    if (!hMem)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(blocks_mutex);
        // Failure returns the handle, success null. Erasing before free keeps a new block at the
        // same address from losing its entry.
        if (!blocks().erase(hMem))
            return fail(hMem, ERROR_INVALID_HANDLE);
    }
    BlockHeader *h = static_cast<BlockHeader *>(hMem) - 1;
    h->magic = 0;
    free(h);
    return nullptr;
}
