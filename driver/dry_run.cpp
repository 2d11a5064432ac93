/* The dry run (-n): each file's line, what its restoration would do, with nothing opened for
 * writing. */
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

/* ---- the dry run ------------------------------------------------------------------------ */

/* 1 when something that a restoration would replace stands at the name: a file of any kind (a
 * FIFO, a device, a socket too) or a link, which is replaced, never followed. Nothing is
 * opened. */
static int file_exists(const char *name)
{
    DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

/* The encoder delay that a restoration assumes for the file's stream when no tag frame records
 * it; -1 when one does. */
static long untagged_delay(const PackedLayout *layout)
{
    const BYTE *stream = layout->audio_data;
    DWORD length = layout->audio_length;
    if (mpeg_tag_records_delays(stream, length))
        return -1;
    if (untagged_encoder_delay >= 0)
        return untagged_encoder_delay;
    return (long)mpeg_untagged_encoder_delay(stream, length);
}

/* One file of a dry run: its line names the source and the destination, then the target format
 * and whether an existing file is replaced, or, on an error line, the first failure that its
 * restoration would report while reading it. Nothing is opened for writing. */
void list_planned_file(DWORD entry_offset, const char *source_path, const char *destination_path)
{
    static char shown_source[PRINTABLE_TEXT_SIZE];
    static char shown_destination[PRINTABLE_TEXT_SIZE];
    printf("%s -> %s", printable_text(source_path, shown_source),
           printable_text(destination_path, shown_destination));
    if (destination_taken(entry_offset, destination_path)) {
        report_error("Destination already restored from another file.");
        return;
    }
    const char *source_name;
    int depth = enter_listed_folders(source_path, &source_name);
    if (depth < 0) {
        return;
    }
    PackedLayout layout;
    if (open_packed_file(source_name, &layout)) {
        char description[ACMFORMATDETAILS_FORMAT_CHARS];
        describe_format(layout.target_format, description);
        long delay = untagged_delay(&layout);
        report_error(NULL); /* the source is not needed any longer */
        const char *destination_name = destination_name_of(destination_path);
        int replaces = file_exists(destination_name);
        if (replaces && !run_options.no_clobber &&
            !MayReplaceFileA(destination_name, source_name)) {
            report_error(DESTINATION_PROTECTED);
            leave_folders(depth);
            return;
        }
        printf(": %s", description);
        if (delay >= 0)
            printf("; untagged stream, encoder delay %ld assumed", delay);
        if (replaces && run_options.no_clobber) {
            printf("; the existing file is kept (--no-clobber)\n");
            set_file_status(FILE_SKIPPED);
        } else {
            printf("%s\n", replaces ? "; replaces the existing file" : "");
        }
    }
    leave_folders(depth);
}
