/* Publishing restored WAVs, and the queue of the source deletions that wait for one flush of
 * their folder. */
#include "publishing.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "errors.h"
#include "file_identity.h"
#include "file_resources.h"
#include "run.h"
#include "source_identity.h"
#include "unpack.h"

/* A source whose WAV has its name, waiting for the folder's flush. */
struct QueuedSource {
    char name[MAX_PATH + 1]; /* in the queue's folder */
    SourceIdentity identity; /* as it was opened */
    HANDLE source_handle;    /* null: the source is kept */
    HANDLE write_handle;     /* the published WAV's */
};

static QueuedSource queue[DELETION_QUEUE_FILES];
static int queued = 0;
static HANDLE queue_folder = NULL; /* the folder of every queued source, while any is queued */
static FileIdentity queue_folder_identity;
static char queue_listed_folder[MAX_PATH + 1]; /* the folder part of the listed paths */
static ULONGLONG queue_started = 0;
static int flushing = 0;

int keep_spent_handles = 0;

#define SPENT_HANDLES 64
static HANDLE spent_handles[SPENT_HANDLES];
static int spent_count = 0;

void close_spent_handles(void)
{
    for (int i = 0; i < spent_count; i++) {
        CloseHandle(spent_handles[i]);
    }
    spent_count = 0;
}

int spent_handles_held(void) { return spent_count != 0; }

/* Closes the handle in slot, or sets it aside when its file was deleted and spent handles are
 * kept; the slot is emptied. */
static void hand_back(HANDLE *slot, int deleted)
{
    if (*slot == NULL) {
        return;
    }
    if (deleted && keep_spent_handles) {
        if (spent_count == SPENT_HANDLES) {
            close_spent_handles();
        }
        spent_handles[spent_count++] = *slot;
    } else {
        CloseHandle(*slot);
    }
    *slot = NULL;
}

/* The length of the folder part of a listed path: up to and with its last '/'. */
static size_t listed_folder_length(const char *listed_path)
{
    const char *slash = strrchr(listed_path, '/');
    return slash != NULL ? (size_t)(slash - listed_path) + 1 : 0;
}

static int in_listed_folder(const char *listed_path)
{
    size_t n = listed_folder_length(listed_path);
    return strlen(queue_listed_folder) == n && memcmp(queue_listed_folder, listed_path, n) == 0;
}

/* Makes the queue's folder the current one, for its sources' names. Entering holds one more
 * descriptor: a run short of them closes the handles set aside and the published WAVs', which
 * the deletions do not need, and tries once more. */
static int enter_queue_folder(void)
{
    if (SetCurrentDirectoryByHandle(queue_folder)) {
        return 1;
    }
    close_spent_handles();
    for (int i = 0; i < queued; i++) {
        hand_back(&queue[i].write_handle, 0);
    }
    return SetCurrentDirectoryByHandle(queue_folder) ? 1 : 0;
}

/* Flushes the queue's folder and deletes the queued sources still unchanged; every handle of
 * the queue is handed back. -1 when nothing was queued (or a flush is under way), 0 when the
 * folder could not be flushed and every source stayed, else 1. */
static int flush_queue(void)
{
    if (queued == 0 || flushing) {
        return -1;
    }
    flushing = 1;
    int durable = FlushFileBuffers(queue_folder) ? 1 : 0;
    int entered = durable && enter_queue_folder();
    DWORD enter_error = entered ? 0 : GetLastError();
    for (int i = 0; i < queued; i++) {
        QueuedSource *q = &queue[i];
        int deleted = 0;
        if (q->source_handle != NULL) {
            static char listed[2 * MAX_PATH + 2];
            snprintf(listed, sizeof listed, "%.*s%.*s", MAX_PATH, queue_listed_folder, MAX_PATH,
                     q->name);
            if (entered) {
                deleted = delete_listed_source(listed, q->name, &q->identity);
            } else if (durable) {
                report_source_not_deleted(listed, enter_error);
            }
        }
        hand_back(&q->source_handle, deleted);
        hand_back(&q->write_handle, deleted);
    }
    if (entered) {
        SetCurrentDirectoryA("..");
    }
    CloseHandle(queue_folder);
    queue_folder = NULL;
    queued = 0;
    flushing = 0;
    return durable;
}

int flush_deletions_quietly(void) { return flush_queue() >= 0; }

void flush_deletions(void)
{
    if (flush_queue() == 0) {
        fatal_error("Cannot create destination file.\n");
    }
}

static int queue_expired(void)
{
    return GetTickCount64() - queue_started >= DELETION_QUEUE_MILLISECONDS;
}

void flush_deletions_unless_beside(const char *listed_path)
{
    if (queued != 0 && (!in_listed_folder(listed_path) || queue_expired())) {
        flush_deletions();
    }
}

/* exit() after an abort or a fatal error: what is queued goes as at any other end. */
static void flush_deletions_at_exit(void) { flush_queue(); }

/* Makes the folder a new queue's, for sources listed in the folder of listed_path. */
static void start_queue(HANDLE folder, const FileIdentity *identity, const char *listed_path)
{
    static int exit_flush_registered = 0;
    if (!exit_flush_registered) {
        atexit(flush_deletions_at_exit);
        exit_flush_registered = 1;
    }
    queue_folder = folder;
    queue_folder_identity = *identity;
    size_t n = listed_folder_length(listed_path);
    memcpy(queue_listed_folder, listed_path, n);
    queue_listed_folder[n] = '\0';
    queue_started = GetTickCount64();
}

/* With --no-clobber the WAV takes its name only where nothing has it: a name taken meanwhile
 * keeps what has it, and the file is skipped (its WAV and source handles go). 1 when named. */
static int name_unless_taken(const char *destination_name, DWORD flags)
{
    if (MoveFileByHandleA(file_resources.write_handle, destination_name, flags)) {
        return 1;
    }
    DWORD error = GetLastError();
    if (error == ERROR_NOT_PERMITTED) {
        report_error(DESTINATION_PROTECTED);
        return 0;
    }
    if (error != ERROR_ALREADY_EXISTS && error != (DWORD)EEXIST) {
        fatal_error("Cannot create destination file.\n");
    }
    report_skip(NO_CLOBBER_MESSAGE);
    return 0;
}

/* Names the WAV and flushes its folder now, as a file alone; the source goes at once. */
static void publish_alone(const char *listed_path, const char *source_name,
                          const char *destination_name)
{
    flush_deletions();
    if (run_options.no_clobber) {
        if (!name_unless_taken(destination_name, MOVEFILE_WRITE_THROUGH)) {
            return;
        }
    } else if (!MoveFileByHandleA(file_resources.write_handle, destination_name,
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (GetLastError() == ERROR_NOT_PERMITTED) {
            report_error(DESTINATION_PROTECTED);
            return;
        }
        fatal_error("Cannot create destination file.\n");
    }
    /* The WAV, named and on disk, needs its handle no more: its descriptor goes first, for the
     * look at the source in a run short of them. */
    hand_back(&file_resources.write_handle, 0);
    if (!run_options.keep_sources && source_name != NULL) {
        delete_listed_source(listed_path, source_name, &source_identity);
    }
}

/* Queues the source in file_resources, with the published WAV's handle. */
static void queue_source(const char *source_name)
{
    FileResources &res = file_resources;
    QueuedSource *q = &queue[queued++];
    q->write_handle = res.write_handle;
    res.write_handle = NULL;
    q->source_handle = NULL;
    if (!run_options.keep_sources) {
        size_t n = strnlen(source_name, MAX_PATH);
        memcpy(q->name, source_name, n);
        q->name[n] = '\0';
        q->identity = source_identity;
        q->source_handle = res.source_handle;
        res.source_handle = NULL;
    }
}

void publish_restored_file(const char *listed_path, const char *source_name,
                           const char *destination_name)
{
    HANDLE folder = INVALID_HANDLE_VALUE;
    FileIdentity identity;
    if (source_name != NULL) {
        folder = CreateFileA(".", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    }
    if (folder != INVALID_HANDLE_VALUE && !handle_file_identity(folder, &identity)) {
        CloseHandle(folder);
        folder = INVALID_HANDLE_VALUE;
    }
    if (folder == INVALID_HANDLE_VALUE) {
        publish_alone(listed_path, source_name, destination_name);
        return;
    }
    if (queued != 0 && !same_file(&identity, &queue_folder_identity)) {
        flush_deletions();
    }
    if (run_options.no_clobber ? !name_unless_taken(destination_name, 0)
                               : !publish_destination(destination_name)) {
        CloseHandle(folder);
        return;
    }
    if (queued == 0) {
        start_queue(folder, &identity, listed_path);
    } else {
        CloseHandle(folder);
    }
    queue_source(source_name);
    if (queued == DELETION_QUEUE_FILES || queue_expired()) {
        flush_deletions();
    }
}
