/* Blocks of the platform's global-memory allocator: zero-filled, locked, and given back by the
 * pointer alone. */
#include "memory_block.h"

BYTE *allocate_block(DWORD size)
{
    HGLOBAL handle = GlobalAlloc(GMEM_ZEROINIT, size);
    if (handle == NULL)
        return NULL;
    return (BYTE *)GlobalLock(handle);
}

int release_block(void *pointer)
{
    if (pointer == NULL)
        return 0;
    HGLOBAL handle = GlobalHandle(pointer);
    if (handle == NULL)
        return 0;
    GlobalUnlock(handle);
    GlobalFree(handle);
    return 1;
}
