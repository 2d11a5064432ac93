/* Publishing restored WAVs, and deleting their sources a folder at a time.
 *
 * A restored WAV takes its name at once (its data is on disk already). The deletion of its
 * source waits in a queue with those of the files restored before it in the same folder, so that
 * one flush of the folder puts all their names on disk before any of their sources goes. Until
 * then a queued source stays held, as during its restore, so that no other run takes it.
 *
 * The queue is flushed when a file of another folder comes, when it holds DELETION_QUEUE_FILES
 * or its first file has waited DELETION_QUEUE_MILLISECONDS, before the run restores a file
 * itself beside work done ahead, when a call waits for room, and at every end of the run: the
 * end of a folder's loop, and exit() after an abort or a fatal error. An interrupt ends the
 * process without it: the sources stay beside their complete WAVs, and a later run restores
 * them again. */
#ifndef HALVEX_DRIVER_PUBLISHING_H
#define HALVEX_DRIVER_PUBLISHING_H

#include "win32.h"

#define DELETION_QUEUE_FILES 32
#define DELETION_QUEUE_MILLISECONDS 250u

/* Publishes the WAV of a file just restored (file_resources.write_handle; its source, still
 * held, in file_resources.source_handle, as source_identity describes it) as destination_name
 * in the current folder, and queues the deletion of the source, source_name there, unless
 * sources are kept. The queue takes both handles out of file_resources. listed_path is the
 * source's path as the file list has it. With source_name null the WAV's folder is not the
 * current one: the WAV is named and its folder flushed at once, and the source stays. A name
 * that cannot be given ends the run: "Cannot create destination file.". */
void publish_restored_file(const char *listed_path, const char *source_name,
                           const char *destination_name);

/* Flushes the queue unless the file at listed_path is in the queue's folder and the queue is
 * within its time. */
void flush_deletions_unless_beside(const char *listed_path);

/* Flushes the queue: one flush of its folder, then every queued source that is still the file
 * that was restored, unchanged, is deleted; the others stay. When the folder cannot be flushed,
 * every queued source stays and the run ends as for a WAV that cannot be named. */
void flush_deletions(void);
/* The same, but a folder that cannot be flushed keeps the sources without a word. 1 when
 * anything was queued. */
int flush_deletions_quietly(void);

/* 1 while the handles of deleted sources and their WAVs are set aside, to be closed by
 * close_spent_handles (the last handle of a deleted file frees its blocks, which can wait on
 * the file system's journal); 0: they are closed as their sources go. */
extern int keep_spent_handles;
/* Closes the handles set aside. */
void close_spent_handles(void);
/* 1 when any handles are set aside. */
int spent_handles_held(void);

#endif
