/* Restoration of one SKORV file into a RIFF/WAVE file. */
#ifndef HALVEX_UNPACK_UNPACK_H
#define HALVEX_UNPACK_UNPACK_H

/* 1 when the destination was completed, flushed and closed and every conversion stage succeeded;
 * 0 otherwise. Every per-file resource is released when it returns. */
int unpack_file(const char *source_path, const char *destination_path);

/* The destination file while unpack_file is writing it (from its creation until it is complete
 * and closed), else null. An interrupted run removes it, together with the intermediate file. */
extern const char *volatile destination_in_progress;

#endif
