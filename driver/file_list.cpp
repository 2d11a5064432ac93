/* The candidate scan: a depth-first walk below the current directory that lists every file named
 * *.mp3 that begins with the SKORV magic. */
#include "file_list.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "errors.h"
#include "file_report.h"
#include "memory_block.h"
#include "packed_format.h"
#include "progress.h"
#include "run.h"

FileList *file_list = NULL;
char start_prefix[MAX_PATH + 2];

const char *start_folder_prefix(void)
{
    return intermediate_prefix != NULL ? intermediate_prefix : start_prefix;
}

HANDLE start_folder_handle(void) { return intermediate_prefix != NULL ? NULL : start_folder; }
LONG candidate_count = 0;
DWORD grand_total = 0;

/* Every level of the walk adds at least two characters ("/" and a name) to the path, so below
 * this depth no full path fits MAX_PATH and nothing could be listed. Stopping there also bounds
 * the recursion in trees nested deeper than any path can name. */
#define MAX_SCAN_DEPTH (MAX_PATH / 2)

/* One entry buffer serves every level: a level reads the entry's fields before it descends, and
 * refills the buffer with its next entry after it returned. */
static WIN32_FIND_DATAA find_data;
static int scan_depth = 0;

/* The path of an entry of the current directory (null: of the directory itself) as the scan
 * lists paths: relative to the start directory where it lies below it. For the notices of what
 * the scan could not read. */
static const char *scan_path(const char *name)
{
    /* Room for a folder deeper than any listed path, which is just what such notices name. */
    static char path[3 * MAX_PATH + 2];
    static char directory[2 * MAX_PATH + 1];
    DWORD got = GetCurrentDirectoryA(sizeof directory, directory);
    if (got == 0 || got >= sizeof directory) {
        return name != NULL ? name : ".";
    }
    snprintf(path, sizeof path, "%s/%s", directory, name != NULL ? name : "");
    size_t k = strlen(start_prefix);
    if (k != 0 && _strnicmp(path, start_prefix, k) == 0) {
        return path[k] != '\0' ? path + k : ".";
    }
    if (name == NULL) {
        path[strlen(path) - 1] = '\0';
    }
    return path;
}

/* An entry the scan could not read or enter, with the platform's error code. Another run
 * holding the file, an entry gone meanwhile, and what is no file (a link, which is not
 * followed, a FIFO, a device, a socket) are no omission of this run's. */
static void report_unscanned(const char *name, DWORD error)
{
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_FILE_NOT_FOUND ||
        error == ERROR_FILE_INVALID || error == ELOOP || error == ENXIO) {
        return;
    }
    static char message[256];
    snprintf(message, sizeof message, "Cannot read the file: %s.", platform_error_text(error));
    report_notice(shown_folder_path(scan_path(name)), message);
    unlisted_count++;
}

int is_packed_candidate(const char *name)
{
    WORD length = (WORD)strlen(name);
    if (length < 5) {
        return 0;
    }
    if (_stricmp(name + length - 4, ".mp3") != 0) {
        return 0;
    }
    /* A symbolic link is not followed: it could lead out of the tree, or to a file that the
     * link's owner may not read. A file another run holds alone is not listed. */
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == NULL || file == INVALID_HANDLE_VALUE) {
        /* A link is not followed, and a FIFO or device is no file: neither is an omission. */
        report_unscanned(name, GetLastError());
        return 0;
    }
    BYTE magic[SKORV_MAGIC_SIZE];
    DWORD got = 0;
    if (!ReadFile(file, magic, 4, &got, NULL)) {
        report_unscanned(name, GetLastError());
        CloseHandle(file);
        return 0;
    }
    if (got != 4 || memcmp(magic, SKORV_MAGIC, 4) != 0) {
        CloseHandle(file);
        return 0;
    }
    got = 0;
    BOOL read_ok = ReadFile(file, magic + 4, 2, &got, NULL);
    DWORD read_error = GetLastError();
    CloseHandle(file);
    if (!read_ok) {
        report_unscanned(name, read_error);
        return 0;
    }
    if (got != 2 || memcmp(magic + 4, &SKORV_MAGIC[4], 2) != 0) {
        return 0;
    }
    return 1;
}

/* An entry: its path's length n (16 bits, little-endian), the n bytes, and a zero byte. */
#define ENTRY_OVERHEAD 3u

DWORD list_entry_at(DWORD offset, const char **path, DWORD *length)
{
    const BYTE *entry = (const BYTE *)file_list + FILE_LIST_HEADER_SIZE + offset;
    DWORD n = (DWORD)entry[0] | ((DWORD)entry[1] << 8);
    *path = (const char *)entry + 2;
    *length = n;
    return offset + n + ENTRY_OVERHEAD;
}

DWORD read_list_entry(DWORD offset, char *source_path)
{
    const char *path;
    DWORD n;
    DWORD next = list_entry_at(offset, &path, &n);
    if (n > MAX_PATH) {
        n = MAX_PATH;
    }
    memcpy(source_path, path, n);
    source_path[n] = '\0';
    return next;
}

const char *listed_path_at(DWORD offset)
{
    const char *path;
    DWORD n;
    list_entry_at(offset, &path, &n);
    return path;
}

/* Appends one entry; the block doubles when the new entry does not fit. */
static void append_entry(const char *path, DWORD n)
{
    file_list->used += n + ENTRY_OVERHEAD;
    if (FILE_LIST_HEADER_SIZE + file_list->used > file_list->capacity) {
        DWORD old_capacity = file_list->capacity;
        DWORD new_capacity = old_capacity * 2;
        BYTE *grown = allocate_block(new_capacity);
        if (grown == NULL) {
            fatal_error("Not enough memory.");
        }
        memcpy(grown, file_list, old_capacity);
        release_block(file_list);
        file_list = (FileList *)grown;
        file_list->capacity = new_capacity;
    }
    BYTE *entry = (BYTE *)file_list + file_list->write_offset;
    entry[0] = (BYTE)(n & 0xFF);
    entry[1] = (BYTE)(n >> 8);
    memcpy(entry + 2, path, n);
    entry[2 + n] = 0;
    file_list->write_offset += n + ENTRY_OVERHEAD;
}

/* Lists the candidate of that name in the current directory, by its path relative to the start
 * directory (or its full path when it does not lie below it). */
static void list_candidate(const char *name, DWORD size_low)
{
    /* Not on the stack: the walk may be deep, and the buffer is done with before it goes on. */
    static char full_path[MAX_PATH + 1];
    DWORD got = GetFullPathNameA(name, MAX_PATH, full_path, NULL);
    if (got == 0 || got >= MAX_PATH) {
        /* The entry could not hold the path; say so rather than lose the file silently. */
        report_notice(shown_folder_path(scan_path(name)),
                      "Cannot list the file: File name too long.");
        unlisted_count++;
        return;
    }
    size_t k = strlen(start_prefix);
    const char *listed = full_path;
    if (_strnicmp(full_path, start_prefix, k) == 0) {
        listed = full_path + k;
    }
    append_entry(listed, (DWORD)strlen(listed));
    grand_total += size_low;
    candidate_count++;
}

void list_named_file(const char *path, DWORD size_low)
{
    append_entry(path, (DWORD)strnlen(path, LONGEST_NAMED_PATH));
    grand_total += size_low;
    candidate_count++;
}

void clear_file_list(void)
{
    file_list->used = 0;
    file_list->write_offset = FILE_LIST_HEADER_SIZE;
    candidate_count = 0;
    grand_total = 0;
}

/* A folder below the start folder that the scan cannot list or enter: said on standard error
 * (the console stays as it is) and counted as a file not restored. */
static void note_unlisted_folder(const char *name, DWORD error)
{
    static char full_path[MAX_PATH + 1];
    static char message[256];
    /* The folder itself (name null) or one in it. */
    DWORD got = name == NULL ? GetCurrentDirectoryA(MAX_PATH - 1, full_path)
                             : GetFullPathNameA(name, MAX_PATH, full_path, NULL);
    const char *shown = name != NULL ? name : ".";
    if (got != 0 && got < MAX_PATH - 1) {
        if (name == NULL) {
            full_path[got] = '/';
            full_path[got + 1] = '\0';
        }
        size_t k = strlen(start_prefix);
        shown = _strnicmp(full_path, start_prefix, k) == 0 ? full_path + k : full_path;
        size_t n = strlen(shown);
        if (n == 0) {
            shown = ".";
        } else if (name == NULL && n > 1) {
            full_path[strlen(full_path) - 1] = '\0';
        }
    }
    snprintf(message, sizeof message, "Cannot list the folder: %s.", platform_error_text(error));
    report_notice(shown_folder_path(shown), message);
    unlisted_count++;
}

LONG build_file_list(void)
{
    HANDLE search = FindFirstFileA("*", &find_data);
    if (search == NULL || search == INVALID_HANDLE_VALUE) {
        note_unlisted_folder(NULL, GetLastError());
        return candidate_count;
    }
    do {
        if ((find_data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            if (is_packed_candidate(find_data.cFileName)) {
                list_candidate(find_data.cFileName, find_data.nFileSizeLow);
            }
        } else if (find_data.cFileName[0] != '.' && !run_options.no_recursion &&
                   scan_depth >= MAX_SCAN_DEPTH) {
            /* No path below here fits a listed path. */
            report_notice(shown_folder_path(scan_path(find_data.cFileName)),
                          "Cannot list the folder: File name too long.");
            unlisted_count++;
        } else if (find_data.cFileName[0] != '.' && !run_options.no_recursion) {
            if (SetCurrentDirectoryA(find_data.cFileName)) {
                scan_depth++;
                build_file_list();
                scan_depth--;
                SetCurrentDirectoryA("..");
            } else {
                note_unlisted_folder(find_data.cFileName, GetLastError());
            }
        }
    } while (FindNextFileA(search, &find_data));
    FindClose(search);
    return candidate_count;
}
