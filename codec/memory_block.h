/* Blocks of the platform's global-memory allocator, as the program takes them. */
#ifndef HALVEX_CODEC_MEMORY_BLOCK_H
#define HALVEX_CODEC_MEMORY_BLOCK_H

#include "win32.h"

/* A zero-filled, locked block of size bytes; null when either the allocation or the lock
 * failed. */
BYTE *allocate_block(DWORD size);
/* Gives a block back, given its pointer: 1 when a block was freed, else 0 (null, or no block). */
int release_block(void *pointer);

#endif
