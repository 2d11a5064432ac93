/* The record of each file's turn, the run's counts and the JSON Lines report. */
#include "file_report.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acm.h"
#include "convert.h"
#include "errors.h"
#include "file_identity.h"
#include "format_description.h"
#include "packed_format.h"
#include "run.h"

// Follows one file at a time from the start of its turn to its end and, when a report is open,
// writes the outcome as a JSON line. A turn starts by clearing what the last file left behind;
// messages, console text and statuses then collect in static buffers until the end of the turn
// counts the status and writes the record. Calls that come between turns find the record closed
// and change nothing. The shown prefix is joined on only when a path is shown or written, so it
// must stay set until the turn has ended.
FileRecord file_record;
LONG status_counts[FILE_STATUS_COUNT];
LONG unlisted_count = 0;

// Null while no report is open; end_file_record and finish_report test it before they write.
static FILE *report = NULL;
/* A path as the console shows it: the prefix (a folder's path and a '/') and a listed path. */
#define SHOWN_PATH_BYTES (MAX_PATH + 2 + LONGEST_NAMED_PATH + 1)

static char shown_prefix[MAX_PATH + 2] = "";
static char shown_path[SHOWN_PATH_BYTES];
static char file_text[1024];
static size_t file_text_length = 0;

// Indexed by FileStatus, so the order must follow the enum.
static const char *const status_names[FILE_STATUS_COUNT] = {
    "restored", "failed", "skipped", "would-restore", "salvaged",
};

int open_report(const char *path)
{
    if (strcmp(path, "-") == 0) {
        // A duplicate descriptor lets finish_report close the report without closing standard
        // output itself.
        int fd = dup(STDOUT_FILENO);
        report = fd >= 0 ? fdopen(fd, "w") : NULL;
    } else {
        /* Made anew, never through a link left at the name; 0666 less the umask. A link to
         * what is not a regular file (the pipe of a shell's >(...), /dev/stderr) is written
         * through, since no file's bytes are replaced there; opened without O_TRUNC, and
         * refused once seen to be a regular file, a link to a file changes nothing. */
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link. The
        // second open has neither O_CREAT nor O_TRUNC, so it can neither make the link's target
        // nor empty it before fstat has looked at it.
        if (fd < 0 && errno == ELOOP) {
            struct stat st;
            fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISREG(st.st_mode))) {
                close(fd);
                fd = -1;
                // Set after close, which may change errno itself.
                errno = ELOOP;
            } else if (fd < 0 && errno == ENOENT) {
                // A link that points to nothing is reported as a refused link, not as a missing
                // file.
                errno = ELOOP;
            }
        }
        report = fd >= 0 ? fdopen(fd, "w") : NULL;
    }
    return report != NULL;
}

// Compares the open descriptors, not the paths they were opened by. It gives 0 when there is no
// report or either descriptor cannot be examined.
int report_shares_stdout(void)
{
    struct stat a, b;
    if (report == NULL || fstat(fileno(report), &a) != 0 || fstat(STDOUT_FILENO, &b) != 0) {
        return 0;
    }
    FileIdentity x, y;
    file_identity_of_stat(&a, &x);
    file_identity_of_stat(&b, &y);
    return same_file(&x, &y);
}

void set_shown_prefix(const char *folder_name)
{
    shown_prefix[0] = '\0';
    if (folder_name == NULL) {
        return;
    }
    // At most MAX_PATH bytes are taken, which leaves room for the added '/' and the zero. "music"
    // becomes "music/", "/" stays as it is, and an empty name leaves the prefix empty.
    size_t n = strnlen(folder_name, MAX_PATH);
    memcpy(shown_prefix, folder_name, n);
    if (n != 0 && folder_name[n - 1] != '/') {
        shown_prefix[n++] = '/';
    }
    shown_prefix[n] = '\0';
}

/* The prefix and the path, into out (SHOWN_PATH_BYTES bytes). */
static const char *with_prefix(const char *path, char *out)
{
    snprintf(out, SHOWN_PATH_BYTES, "%s%s", shown_prefix, path);
    return out;
}

const char *shown_folder_path(const char *listed_path)
{
    // A buffer apart from shown_path, so this result and that of shown_file_path can be used
    // together; the next call overwrites it.
    static char shown[SHOWN_PATH_BYTES];
    return with_prefix(listed_path, shown);
}

const char *shown_file_path(void)
{
    return file_record.open ? with_prefix(file_record.source, shown_path) : NULL;
}

void begin_file_record(const char *listed_path, const char *destination_path)
{
    FileRecord *r = &file_record;
    r->open = 1;
    r->status_set = 0;
    // A placeholder: while status_set is 0, end_file_record replaces it with its done_status.
    r->status = FILE_RESTORED;
    snprintf(r->source, sizeof r->source, "%s", listed_path);
    snprintf(r->destination, sizeof r->destination, "%s", destination_path);
    r->message[0] = '\0';
    file_text_length = 0;
    file_text[0] = '\0';
    // Without these resets, a file that fails before it is opened or decoded would be reported
    // with the previous file's format, counts and gaps.
    opened_facts.valid = 0;
    stream_counts.valid = 0;
    salvage_result.salvaged = 0;
}

void note_file_text(const char *bytes, size_t size)
{
    if (!file_record.open) {
        return;
    }
    // One byte is kept back for the zero; text beyond the room is dropped.
    size_t room = sizeof file_text - 1 - file_text_length;
    size_t n = size < room ? size : room;
    memcpy(file_text + file_text_length, bytes, n);
    file_text_length += n;
    file_text[file_text_length] = '\0';
}

const char *file_text_detail(void)
{
    // As large as file_text: each joining space stands for at least one line break that was left
    // out, so the result cannot outgrow its source. "a\n\nb\n" becomes "a b".
    static char detail[sizeof file_text];
    size_t k = 0;
    for (const char *line = file_text; *line != '\0';) {
        const char *end = strchr(line, '\n');
        size_t n = end != NULL ? (size_t)(end - line) : strlen(line);
        if (n != 0 && strncmp(line, "Salvaged :", 10) != 0) {
            if (k != 0) {
                detail[k++] = ' ';
            }
            memcpy(detail + k, line, n);
            k += n;
        }
        line += end != NULL ? n + 1 : n;
    }
    detail[k] = '\0';
    return detail;
}

void note_file_message(FileStatus status, const char *message)
{
    FileRecord *r = &file_record;
    if (!r->open) {
        return;
    }
    // Only the status is protected once a failure is noted; the text below is replaced by each
    // message, so the last one is reported.
    if (!(r->status_set && r->status == FILE_FAILED)) {
        r->status = status;
        r->status_set = 1;
    }
    size_t n = strnlen(message, sizeof r->message - 1);
    // Trailing line breaks are removed after the cut to the buffer's size.
    while (n > 0 && message[n - 1] == '\n') {
        n--;
    }
    memcpy(r->message, message, n);
    r->message[n] = '\0';
}

void set_file_status(FileStatus status)
{
    FileRecord *r = &file_record;
    if (r->open && !(r->status_set && r->status == FILE_FAILED)) {
        r->status = status;
        r->status_set = 1;
    }
}

/* Text as a JSON string: quotes, backslashes and control characters escaped; a byte that
 * begins no UTF-8 sequence is written as the character of its value (\u00HH), so that the line
 * stays valid UTF-8. */
static void put_json_string(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    fputc('"', report);
    while (*p != 0) {
        // The first byte gives the length of the sequence; 0 marks a byte that cannot begin one.
        size_t n = p[0] < 0x80                    ? 1
                   : p[0] >= 0xC2 && p[0] <= 0xDF ? 2
                   : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
                   : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4
                                                  : 0;
        for (size_t i = 1; i < n; i++) {
            if ((p[i] & 0xC0) != 0x80) {
                n = 0;
                break;
            }
        }
        if (n == 0) {
            fprintf(report, "\\u%04x", *p++);
        } else if (*p == '"' || *p == '\\') {
            fputc('\\', report);
            fputc(*p++, report);
        } else if (*p < 0x20 || *p == 0x7F) {
            fprintf(report, "\\u%04x", *p++);
        } else {
            fwrite(p, 1, n, report);
            p += n;
        }
    }
    fputc('"', report);
}

static void write_record(const FileRecord *r)
{
    static char path[SHOWN_PATH_BYTES];
    fputs("{\"type\":\"file\",\"source\":", report);
    put_json_string(with_prefix(r->source, path));
    fputs(",\"destination\":", report);
    if (r->destination[0] == '\0') {
        fputs("null", report);
    } else if (run_options.to_stdout) {
        put_json_string("-");
    } else {
        put_json_string(with_prefix(r->destination, path));
    }
    fputs(",\"format\":", report);
    if (opened_facts.valid) {
        char description[ACMFORMATDETAILS_FORMAT_CHARS];
        describe_format(&opened_facts.target_format, description);
        put_json_string(description);
    } else {
        fputs("null", report);
    }
    fputs(",\"status\":", report);
    put_json_string(status_names[r->status]);
    fputs(",\"message\":", report);
    if (r->message[0] != '\0') {
        put_json_string(r->message);
    } else {
        fputs("null", report);
    }
    /* The recorded length counts bytes of PCM: the target's own, or for another target the
     * 16-bit PCM it is decoded to. */
    const WAVEFORMATEX *target = &opened_facts.target_format;
    // For a target that is not PCM, the rate is samples times channels times two bytes: 44100 Hz
    // stereo gives 176400 bytes a second, so a length of 352800 is written as 2.000 seconds.
    DWORD rate = target->wFormatTag == WAVE_FORMAT_PCM
                     ? target->nAvgBytesPerSec
                     : target->nSamplesPerSec * target->nChannels * 2u;
    if (opened_facts.valid && rate != 0) {
        fprintf(report, ",\"seconds\":%.3f", (double)opened_facts.target_length / rate);
    } else {
        fputs(",\"seconds\":null", report);
    }
    if (stream_counts.valid) {
        fprintf(report, ",\"frames_decoded\":%lu,\"frames_lost\":%lu",
                (unsigned long)stream_counts.frames_decoded,
                (unsigned long)stream_counts.frames_lost);
    } else {
        fputs(",\"frames_decoded\":null,\"frames_lost\":null", report);
    }
    /* What a salvage lost: its gaps and the seconds of silence put in. */
    const SalvageResult *s = &salvage_result;
    // The test of the rate also keeps the division below from dividing by zero.
    if (s->salvaged && s->rate != 0) {
        fprintf(report, ",\"gaps\":%lu,\"seconds_lost\":%.3f}\n", (unsigned long)s->gaps,
                (double)s->samples_lost / s->rate);
    } else {
        fputs(",\"gaps\":null,\"seconds_lost\":null}\n", report);
    }
    // Each line leaves the buffer at once, so a reader of a pipe can follow the run and finished
    // records do not wait for fclose.
    fflush(report);
}

void end_file_record(FileStatus done_status)
{
    FileRecord *r = &file_record;
    if (!r->open) {
        return;
    }
    if (!r->status_set) {
        r->status = done_status;
    }
    status_counts[r->status]++;
    if (report != NULL) {
        write_record(r);
    }
    // Closing the record keeps a second call from counting the same file twice.
    r->open = 0;
}

// Skipped and salvaged files do not count here.
int any_file_not_restored(void) { return status_counts[FILE_FAILED] != 0 || unlisted_count != 0; }

void finish_report(int exit_code)
{
    if (report == NULL) {
        return;
    }
    LONG files = 0;
    // The total is the sum over the statuses; unlisted_count is not in it and is written
    // separately as "unusable".
    for (LONG count : status_counts) {
        files += count;
    }
    fprintf(report,
            "{\"type\":\"summary\",\"files\":%ld,\"restored\":%ld,\"failed\":%ld,"
            "\"skipped\":%ld,\"would_restore\":%ld,\"salvaged\":%ld,\"unusable\":%ld,"
            "\"errors\":%d,\"exit_code\":%d}\n",
            (long)files, (long)status_counts[FILE_RESTORED], (long)status_counts[FILE_FAILED],
            (long)status_counts[FILE_SKIPPED], (long)status_counts[FILE_WOULD_RESTORE],
            (long)status_counts[FILE_SALVAGED], (long)unlisted_count, error_count, exit_code);
    fclose(report);
    // A later call then returns at once instead of using the closed stream.
    report = NULL;
}
