/* The candidate scan and the file list. */
#ifndef HALVEX_DRIVER_FILE_LIST_H
#define HALVEX_DRIVER_FILE_LIST_H

#include "win32.h"

/* The header of the file list block; packed entries (16-bit length n, n path bytes, a zero byte)
 * follow it directly. All fields little-endian. */
struct FileList {
    DWORD capacity;     /* bytes of the whole block, header included */
    DWORD used;         /* bytes taken by the entries */
    DWORD write_offset; /* 12 + used */
};

#define FILE_LIST_HEADER_SIZE 12u
#define FILE_LIST_START_CAPACITY 0x10000u

extern FileList *file_list;             /* a global-memory block of file_list->capacity bytes */
extern char start_prefix[MAX_PATH + 2]; /* the start directory and a separator */
extern LONG candidate_count;
extern DWORD grand_total;

/* The entry of the file list at offset (from the first entry): its path's bytes in *path (not
 * terminated) and their count in *length. Returns the offset of the entry after it. */
DWORD list_entry_at(DWORD offset, const char **path, DWORD *length);
/* The entry of the file list at offset: its path into source_path (MAX_PATH + 1 bytes; a longer
 * one is cut there). Returns the offset of the entry after it. */
DWORD read_list_entry(DWORD offset, char *source_path);

/* The whole path of the entry at offset as it was listed, zero-terminated in the list: a named
 * path may be longer than read_list_entry gives (up to LONGEST_NAMED_PATH characters). */
const char *listed_path_at(DWORD offset);
#define LONGEST_NAMED_PATH (2 * MAX_PATH)

/* Empties the file list and its counters for a new scan; the block keeps its capacity. */
void clear_file_list(void);
/* Lists a named file by its path as given (cut at LONGEST_NAMED_PATH characters), counted with
 * its size. A path too long to be restored is listed too, so that it fails at its turn. */
void list_named_file(const char *path, DWORD size_low);
/* Scans the current directory and below (with --no-recursion, the current directory only);
 * returns candidate_count. A folder that cannot be listed or entered is said on standard error
 * and counted in unlisted_count, as is a file whose path is too long to be listed. */
LONG build_file_list(void);
/* 1 when the file of that name in the current directory is a candidate, else 0. */
int is_packed_candidate(const char *name);

#endif
