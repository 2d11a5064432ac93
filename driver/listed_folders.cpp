/* The folders of listed files: entered one by one from the scan's folder, never through a link,
 * and left again; and named files (FILE operands, --files-from), whose folders are entered by
 * their whole path. */
#include "run.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acm.h"
#include "convert.h"
#include "errors.h"
#include "format_description.h"
#include "file_list.h"
#include "file_report.h"
#include "lookahead.h"
#include "memory_block.h"
#include "mpeg_audio.h"
#include "packed_format.h"
#include "progress.h"
#include "publishing.h"
#include "source_identity.h"
#include "unpack.h"

/* A named file's folder is entered by its whole path (a link on the way is followed, as for a
 * named folder) and left by entering the start folder again: its depth is this mark. */
#define NAMED_FILE_DEPTH 0x10000

void leave_folders(int depth)
{
    if (depth >= NAMED_FILE_DEPTH) {
        SetCurrentDirectoryA(start_folder_path());
        return;
    }
    for (int i = 0; i < depth; i++) {
        SetCurrentDirectoryA("..");
    }
}

/* ---- named files ------------------------------------------------------------------------- */

int in_named_files = 0;
const char *intermediate_prefix = NULL;
int stdout_fd = -1;

/* Why the named file of the last walk cannot be used; null when it can. */
static const char *named_problem = NULL;
static int named_problem_is_skip = 0;

const char *platform_error_text(DWORD error)
{
    switch (error) {
    case ERROR_PATH_NOT_FOUND:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    case ERROR_SHARING_VIOLATION:
        return "In use by another run";
    case ERROR_INVALID_PARAMETER:
        return "Invalid argument";
    case ERROR_ALREADY_EXISTS:
        return "File exists";
    case ERROR_FILE_INVALID:
        return "Not a regular file";
    case ERROR_IO_DEVICE:
        return "Input/output error";
    default:
        return strerror((int)error);
    }
}

/* The problem text: the platform's words and a full stop. */
static void set_named_problem(const char *text)
{
    static char problem[256];
    snprintf(problem, sizeof problem, "%s.", text);
    named_problem = problem;
    named_problem_is_skip = 0;
}

static int has_mp3_extension(const char *name)
{
    size_t n = strlen(name);
    return n >= 5 && _stricmp(name + n - 4, ".mp3") == 0;
}

int name_present(const char *name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

/* Whether the named file at name, in the current folder, can be restored. A file that is gone
 * while a WAV of its name stands beside it was restored by another run (lists that overlap): it
 * is skipped as a scanned file that went meanwhile is. */
static void check_named_file(const char *name)
{
    static char destination[MAX_PATH + 1];
    DWORD attributes = name[0] != '\0' ? GetFileAttributesA(name) : INVALID_FILE_ATTRIBUTES;
    DWORD error = name[0] != '\0' ? GetLastError() : ERROR_FILE_NOT_FOUND;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        make_destination_path(name, destination);
        if (error == ERROR_FILE_NOT_FOUND && has_mp3_extension(name) &&
            GetFileAttributesA(destination) == FILE_ATTRIBUTE_NORMAL) {
            named_problem = "Source file no longer exists.";
            named_problem_is_skip = 1;
            return;
        }
        set_named_problem(platform_error_text(error));
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        set_named_problem("Is a directory");
    } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        set_named_problem("Is a symbolic link");
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
        set_named_problem("Not a regular file");
    } else if (!has_mp3_extension(name)) {
        set_named_problem("Not a SKORV file (the name does not end in .mp3)");
    }
}

int named_path_too_long(const char *path)
{
    return in_named_files && strnlen(path, MAX_PATH) > MAX_PATH - 4;
}

static int walk_to_named_file(const char *path, const char **name, DWORD *why)
{
    static char folder[2 * MAX_PATH + 3];
    named_problem = NULL;
    if (named_path_too_long(path)) {
        set_named_problem("File name too long");
        *why = ERROR_PATH_NOT_FOUND;
        return -1;
    }
    const char *slash = strrchr(path, '/');
    int depth = 0;
    if (slash != NULL) {
        int n = (int)(slash - path);
        if (path[0] == '/') {
            snprintf(folder, sizeof folder, "%.*s", n == 0 ? 1 : n, path);
        } else {
            snprintf(folder, sizeof folder, "%s%.*s", start_prefix, n, path);
        }
        if (strlen(folder) > MAX_PATH) {
            set_named_problem("File name too long");
            *why = ERROR_PATH_NOT_FOUND;
            return -1;
        }
        if (!SetCurrentDirectoryA(folder)) {
            DWORD error = GetLastError();
            set_named_problem(platform_error_text(error));
            SetCurrentDirectoryA(start_folder_path());
            *why = ERROR_PATH_NOT_FOUND;
            return -1;
        }
        depth = NAMED_FILE_DEPTH;
        path = slash + 1;
    }
    check_named_file(path);
    if (named_problem != NULL) {
        leave_folders(depth);
        *why = named_problem_is_skip ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return -1;
    }
    *name = path;
    return depth;
}

const char *start_folder_path(void)
{
    static char folder[MAX_PATH + 2];
    size_t n = strlen(start_prefix);
    memcpy(folder, start_prefix, n + 1);
    if (n > 1) {
        folder[n - 1] = '\0';
    } else if (n == 1 || strcmp(start_prefix, "//") == 0) {
        strcpy(folder, "/");
    }
    return folder;
}

int walk_listed_folders(const char *path, const char **name, DWORD *why)
{
    static char folder[MAX_PATH + 1];
    if (in_named_files) {
        return walk_to_named_file(path, name, why);
    }
    if (path[0] == '/' && strcmp(start_prefix, "//") == 0) {
        path++;
    }
    int depth = 0;
    const char *slash;
    while ((slash = strchr(path, '/')) != NULL) {
        size_t n = (size_t)(slash - path);
        memcpy(folder, path, n);
        folder[n] = '\0';
        SetLastError(ERROR_PATH_NOT_FOUND);
        if (n == 0 || strcmp(folder, ".") == 0 || strcmp(folder, "..") == 0 ||
            !SetCurrentDirectoryA(folder)) {
            DWORD error = GetLastError();
            leave_folders(depth);
            *why = error == ERROR_FILE_NOT_FOUND ? error : ERROR_PATH_NOT_FOUND;
            return -1;
        }
        depth++;
        path = slash + 1;
    }
    *name = path;
    return depth;
}

int enter_listed_folders(const char *path, const char **name)
{
    DWORD why = 0;
    int depth = walk_listed_folders(path, name, &why);
    if (depth < 0 && in_named_files && named_problem != NULL) {
        if (named_problem_is_skip) {
            report_skip(named_problem);
        } else {
            report_error(named_problem);
        }
    } else if (depth < 0) {
        report_unopened_source(why);
    }
    return depth;
}
