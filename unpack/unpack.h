/* Restoration of one SKORV file into a RIFF/WAVE file. */
#ifndef HALVEX_UNPACK_UNPACK_H
#define HALVEX_UNPACK_UNPACK_H

#include <stddef.h>

/* Restores the SKORV file source_name (a name in the current directory) into a WAV file without
 * a name, made in the same folder, and through an intermediate file without a name in the
 * start folder when the target format is not PCM, which the second stage encodes while the
 * first one writes it where it can (see chain_conversion). 1 when the WAV is complete, flushed and
 * every conversion stage succeeded: the WAV then stands in write_handle, and the source, still held
 * alone, in source_handle, until the caller publishes the WAV (publish_destination) or drops it
 * (report_error(NULL)); every other resource is released. 0 otherwise, after the failure was
 * reported, with every resource released: nothing of the restoration is left anywhere. */
int unpack_file(const char *source_name, const char *destination_name);
/* The figures of the file just salvaged, as its "Salvaged :" line gives them: how many gaps,
 * the seconds lost of the whole, and where the first gaps begin. */
#define SALVAGE_SUMMARY_SIZE 256
void salvage_summary(char *text, size_t size);

/* Checks the SKORV file source_name (a name in the current directory) as unpack_file would
 * restore it, writing nothing: it is opened and held, its formats and drivers are looked up, and
 * its stream is decoded in full and judged by what came back. 1 when it would restore whole;
 * 0 after the failure was reported. Every resource is released when it returns. */
int check_packed_file(const char *source_name);

/* Gives the finished WAV that unpack_file left in write_handle the name destination_name in
 * its folder, replacing as a whole whatever had that name (a file of the user's, a link, which
 * is never followed). The folder is not flushed here: the caller flushes it (FlushFileBuffers on
 * a handle of the folder) before the source may go, once for all the WAVs named there. 1 when
 * the WAV has its name. A file at the name that the source's owner could not replace (another
 * user's, in a sticky folder) is not replaced: the file fails with an error (every resource
 * released, the source kept) and 0 is returned. Any other name that cannot be given ends the
 * run: "Cannot create destination file.". */
int publish_destination(const char *destination_name);
/* The error of MoveFileByHandleA at a name protected from the source's owner, and the file's
 * message for it. */
#define ERROR_NOT_PERMITTED 1u
#define DESTINATION_PROTECTED "Destination file belongs to another user."

#endif
