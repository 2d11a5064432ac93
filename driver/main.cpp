/* Process entry: the command line. Without arguments the program restores the current folder's
 * tree; options are checked in full before anything is loaded or scanned, and a named path that
 * cannot be used is told at its turn, as a file that failed. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.h"
#include "file_report.h"
#include "processors.h"
#include "convert.h"
#include "mpeg_audio.h"
#include "run.h"
#include "version.h"

static const char usage_line[] = "Usage: halvex [OPTION]... [FOLDER|FILE]...\n";

static const char help_text[] =
    "Restores every SKORV file (.mp3) in and below each FOLDER (the current folder by default),\n"
    "and each FILE named, to a RIFF/WAVE file beside it, and deletes each source once its WAV\n"
    "is on disk.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run         list the files that would be restored, with their formats, and\n"
    "                        change nothing\n"
    "  -t, --test            decode and check every file in full, and report those that\n"
    "                        would not restore whole; write and delete nothing\n"
    "  -k, --keep            restore, but keep every source\n"
    "      --no-clobber      keep an existing NAME.wav and skip its file\n"
    "      --encoder-delay=SAMPLES  the encoder delay of streams without a tag frame\n"
    "                        that records it (default: 576 for the lame family, else 528)\n"
    "  -c, --stdout          write the WAV of the one FILE named to standard output and keep\n"
    "                        the source\n"
    "      --files-from=LIST restore the folders and files named in LIST, one a line ('-':\n"
    "                        standard input)\n"
    "      --null            the names in LIST end with a NUL byte, not a line break\n"
    "      --no-recursion    restore only the files directly in each folder\n"
    "  -q, --quiet           no banner, progress or per-file lines; each failure as one line\n"
    "                        on standard error\n"
    "      --strict          exit with 3 when any file was not restored\n"
    "      --report=FILE     one JSON object per file, and a summary, in FILE ('-': standard\n"
    "                        output)\n"
    "      --salvage         restore also what a damaged stream still holds, keeping its\n"
    "                        timeline, and keep every source\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Exit status: 0 after a run (files that failed are reported and left in place),\n"
    "1 after a fatal error or wrong usage, or when --test found a file that would not\n"
    "restore, 2 when more than 20 errors aborted the run, 3 with --strict when any file\n"
    "was not restored, 128+N when signal N ended it.\n"
    "Environment (a value out of its range is wrong usage; \"processor\" means one this\n"
    "run may use, after the affinity mask and the cgroup's CPU quota):\n"
    "  HALVEX_JOBS           files restored at once, 1 to 256 (default one per processor)\n"
    "  HALVEX_L3_THREADS     MPEG audio decoders of one file, 1 to 64 (default one per\n"
    "                        processor, shared among the files restored at once)\n"
    "  HALVEX_CODEC_THREADS  threads of one ADPCM encoder, 1 to 64 (default half as many)\n"
    "  HALVEX_STAGE_THREADS  1 or 2: 2 (the default) encodes a format other than PCM\n"
    "                        while its audio is decoded, 1 after it\n"
    "  HALVEX_MPG123_DECODER the libmpg123 decoder variant to use (for tests)\n"
    "  TMPDIR                where --stdout makes its WAV (default /tmp)\n"
    "See halvex(1).\n";

/* Options without a short form. */
enum {
    OPTION_NO_CLOBBER = 256,
    OPTION_FILES_FROM,
    OPTION_NULL,
    OPTION_NO_RECURSION,
    OPTION_STRICT,
    OPTION_REPORT,
    OPTION_ENCODER_DELAY,
    OPTION_SALVAGE,
};

static const struct option long_options[] = {
    {"dry-run", no_argument, NULL, 'n'},
    {"test", no_argument, NULL, 't'},
    {"keep", no_argument, NULL, 'k'},
    {"no-clobber", no_argument, NULL, OPTION_NO_CLOBBER},
    {"stdout", no_argument, NULL, 'c'},
    {"files-from", required_argument, NULL, OPTION_FILES_FROM},
    {"null", no_argument, NULL, OPTION_NULL},
    {"no-recursion", no_argument, NULL, OPTION_NO_RECURSION},
    {"quiet", no_argument, NULL, 'q'},
    {"strict", no_argument, NULL, OPTION_STRICT},
    {"report", required_argument, NULL, OPTION_REPORT},
    {"encoder-delay", required_argument, NULL, OPTION_ENCODER_DELAY},
    {"salvage", no_argument, NULL, OPTION_SALVAGE},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'},
    {NULL, 0, NULL, 0},
};

/* The usage line and a pointer to the help, on the error stream; the exit code of wrong usage. */
static int usage_error(void)
{
    fputs(usage_line, stderr);
    fputs("Try 'halvex --help' for more information.\n", stderr);
    return 1;
}

/* --encoder-delay: a whole number of samples that a tag frame could record. */
static int read_encoder_delay(const char *text)
{
    char *end = NULL;
    long value = strtol(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || value > (long)MPEG_MAX_ENCODER_DELAY) {
        fprintf(stderr, "halvex: --encoder-delay must be a whole number from 0 to %u\n",
                MPEG_MAX_ENCODER_DELAY);
        return 0;
    }
    untagged_encoder_delay = value;
    return 1;
}

/* The run mode that an option letter asks for. */
static RunMode mode_of(int option) { return option == 't' ? RUN_TEST : RUN_DRY; }

/* The lists of --files-from, in the order given. */
static const char *lists[64];
static int list_count = 0;
static int null_separated = 0;

/* Reads the options into run_options. Returns -1 to go on with the run, else the exit code:
 * 0 after the help or the version was printed, 1 after wrong usage was reported. */
static int parse_options(int argc, char **argv)
{
    /* getopt's own messages name the program as "halvex", however it was started. */
    argv[0] = (char *)"halvex";
    int option;
    while ((option = getopt_long(argc, argv, "ntkcqhV", long_options, NULL)) != -1) {
        switch (option) {
        case 'n':
        case 't':
            if (run_options.mode != RUN_RESTORE && run_options.mode != mode_of(option)) {
                fputs("halvex: --dry-run and --test cannot be combined\n", stderr);
                return usage_error();
            }
            run_options.mode = mode_of(option);
            break;
        case 'k':
            run_options.keep_sources = 1;
            break;
        case 'c':
            run_options.to_stdout = 1;
            break;
        case 'q':
            run_options.quiet = 1;
            break;
        case OPTION_NO_CLOBBER:
            run_options.no_clobber = 1;
            break;
        case OPTION_FILES_FROM:
            if (list_count == (int)(sizeof lists / sizeof lists[0])) {
                fputs("halvex: too many --files-from lists\n", stderr);
                return usage_error();
            }
            lists[list_count++] = optarg;
            break;
        case OPTION_NULL:
            null_separated = 1;
            break;
        case OPTION_NO_RECURSION:
            run_options.no_recursion = 1;
            break;
        case OPTION_STRICT:
            run_options.strict = 1;
            break;
        case OPTION_REPORT:
            if (optarg[0] == '\0') {
                fputs("halvex: --report needs a file name ('-' for standard output)\n", stderr);
                return usage_error();
            }
            run_options.report_path = optarg;
            break;
        case OPTION_ENCODER_DELAY:
            if (!read_encoder_delay(optarg))
                return usage_error();
            break;
        case OPTION_SALVAGE: /* a salvaged file's source is all that holds what it lost */
            run_options.salvage = 1;
            run_options.keep_sources = 1;
            break;
        case 'h':
            fputs(usage_line, stdout);
            fputs(help_text, stdout);
            return 0;
        case 'V':
            printf("halvex " HALVEX_VERSION "\n" HALVEX_COPYRIGHT "\nLicense: " HALVEX_LICENSE
                   "\n");
            return 0;
        default: /* getopt_long has said what is wrong */
            return usage_error();
        }
    }
    return -1;
}

/* Makes sure that every job and thread setting of the environment that the run reads is a
 * number in its range; one that is not is wrong usage, reported with the range. The packer's
 * own setting is the packer's to judge. */
static int check_settings(void)
{
    int bad = find_bad_count_setting(ALL_SETTINGS & ~SETTING_BIT(SETTING_PACK_THREADS));
    if (bad < 0) {
        return 1;
    }
    const CountSetting *s = &count_settings[bad];
    fprintf(stderr, "halvex: %s must be a whole number from %u to %u\n", s->name, s->low, s->high);
    return 0;
}

/* The named paths: folders, and everything else as files, each in a growing array. */
struct NameArray {
    char **names;
    int count;
    int capacity;
};

static NameArray named_folders, named_files;

static int add_name(NameArray *a, const char *name, size_t length)
{
    if (a->count == a->capacity) {
        int capacity = a->capacity == 0 ? 64 : a->capacity * 2;
        char **grown = (char **)realloc(a->names, (size_t)capacity * sizeof(char *));
        if (grown == NULL) {
            return 0;
        }
        a->names = grown;
        a->capacity = capacity;
    }
    char *copy = (char *)malloc(length + 1);
    if (copy == NULL) {
        return 0;
    }
    memcpy(copy, name, length);
    copy[length] = '\0';
    a->names[a->count++] = copy;
    return 1;
}

/* A named path goes with the folders when it leads to one (through links too, as the user named
 * it), else with the files, whose every problem is told at their turn. 0 when memory ran out. */
static int take_path(const char *path, size_t length)
{
    struct stat st;
    NameArray *a = &named_files;
    if (length != 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        a = &named_folders;
    }
    return add_name(a, path, length);
}

/* What makes two named paths one job: the same file, under the same name, in the same folder
 * (x.mp3 and ./x.mp3, or a folder reached by two paths). */
struct NamedFileKey {
    dev_t device, folder_device;
    ino_t inode, folder_inode;
    const char *name; /* the path's last part */
    int index;        /* in named_files */
};

static int compare_keys(const void *a, const void *b)
{
    const NamedFileKey *x = (const NamedFileKey *)a, *y = (const NamedFileKey *)b;
    if (x->device != y->device)
        return x->device < y->device ? -1 : 1;
    if (x->inode != y->inode)
        return x->inode < y->inode ? -1 : 1;
    if (x->folder_device != y->folder_device)
        return x->folder_device < y->folder_device ? -1 : 1;
    if (x->folder_inode != y->folder_inode)
        return x->folder_inode < y->folder_inode ? -1 : 1;
    int by_name = strcmp(x->name, y->name);
    if (by_name != 0)
        return by_name;
    return x->index < y->index ? -1 : x->index > y->index;
}

/* The key of a named path: 0 when the path or its folder cannot be looked at (such a path is
 * kept, to say at its turn why it cannot be used). A link is its own file: it is not followed. */
static int named_file_key(const char *path, int index, NamedFileKey *key)
{
    struct stat file, folder;
    const char *slash = strrchr(path, '/');
    if (lstat(path, &file) != 0) {
        return 0;
    }
    if (slash == NULL) {
        if (stat(".", &folder) != 0)
            return 0;
    } else {
        size_t n = slash == path ? 1 : (size_t)(slash - path);
        char *parent = strndup(path, n);
        int got = parent != NULL ? stat(parent, &folder) : -1;
        free(parent);
        if (got != 0)
            return 0;
    }
    key->device = file.st_dev;
    key->inode = file.st_ino;
    key->folder_device = folder.st_dev;
    key->folder_inode = folder.st_ino;
    key->name = slash != NULL ? slash + 1 : path;
    key->index = index;
    return 1;
}

/* Leaves each file named more than once (by one path or by several) only where it was first
 * named, so that it is one job: restored once, its source deleted once. 0 when memory ran
 * out. */
static int drop_repeated_files(NameArray *a)
{
    if (a->count < 2) {
        return 1;
    }
    NamedFileKey *keys = (NamedFileKey *)malloc((size_t)a->count * sizeof *keys);
    char *repeated = (char *)calloc((size_t)a->count, 1);
    if (keys == NULL || repeated == NULL) {
        free(keys);
        free(repeated);
        return 0;
    }
    int known = 0;
    for (int i = 0; i < a->count; i++) {
        known += named_file_key(a->names[i], i, &keys[known]);
    }
    qsort(keys, (size_t)known, sizeof *keys, compare_keys);
    for (int i = 1; i < known; i++) {
        NamedFileKey earlier = keys[i - 1];
        earlier.index = keys[i].index;
        if (compare_keys(&earlier, &keys[i]) == 0) {
            repeated[keys[i].index] = 1;
        }
    }
    int kept = 0;
    for (int i = 0; i < a->count; i++) {
        if (repeated[i]) {
            free(a->names[i]);
        } else {
            a->names[kept++] = a->names[i];
        }
    }
    a->count = kept;
    free(keys);
    free(repeated);
    return 1;
}

/* Reads the paths of one --files-from list: one a line (an empty line names nothing), or with
 * --null, each ended by a NUL byte. 0 after the failure was reported. */
static int read_list(const char *list)
{
    FILE *in = strcmp(list, "-") == 0 ? stdin : fopen(list, "r");
    if (in == NULL) {
        fprintf(stderr, "halvex: %s: %s\n", list, strerror(errno));
        return 0;
    }
    char *line = NULL;
    size_t size = 0;
    ssize_t got;
    int ok = 1;
    while (ok && (got = getdelim(&line, &size, null_separated ? '\0' : '\n', in)) >= 0) {
        size_t n = (size_t)got;
        if (n > 0 && line[n - 1] == (null_separated ? '\0' : '\n')) {
            n--;
        }
        line[n] = '\0';
        if (n != 0 && strlen(line) == n && !take_path(line, n)) {
            fputs("halvex: not enough memory\n", stderr);
            ok = 0;
        }
    }
    if (ok && ferror(in)) {
        fprintf(stderr, "halvex: %s: %s\n", list, strerror(errno));
        ok = 0;
    }
    free(line);
    if (in != stdin) {
        fclose(in);
    }
    return ok;
}

/* Sorts the operands and the lists' paths into folders and files. Every folder is resolved to
 * its full path against the folder the program was started in; one whose path cannot be formed
 * is reported at its turn. 0 after a failure was reported. */
static int take_named_paths(int argc, char **argv)
{
    for (int i = optind; i < argc; i++) {
        if (!take_path(argv[i], strlen(argv[i]))) {
            fputs("halvex: not enough memory\n", stderr);
            return 0;
        }
    }
    for (int i = 0; i < list_count; i++) {
        if (!read_list(lists[i])) {
            return 0;
        }
    }
    if (!drop_repeated_files(&named_files)) {
        fputs("halvex: not enough memory\n", stderr);
        return 0;
    }
    run_options.files_named = named_files.count != 0 || list_count != 0;
    run_options.file_count = named_files.count;
    run_options.file_names = named_files.names;
    int count = named_folders.count;
    run_options.folder_count = count;
    run_options.folder_names = named_folders.names;
    if (count == 0) {
        return 1;
    }
    run_options.folder_paths = (char **)calloc((size_t)count, sizeof(char *));
    if (run_options.folder_paths == NULL) {
        fputs("halvex: not enough memory\n", stderr);
        return 0;
    }
    for (int i = 0; i < count; i++) {
        char *path = (char *)malloc(MAX_PATH + 1);
        if (path == NULL) {
            fputs("halvex: not enough memory\n", stderr);
            return 0;
        }
        DWORD got = GetFullPathNameA(named_folders.names[i], MAX_PATH + 1, path, NULL);
        if (got == 0 || got > MAX_PATH) {
            free(path);
            path = NULL;
        }
        run_options.folder_paths[i] = path;
    }
    return 1;
}

/* The folder --stdout makes its WAV in, where any source can be restored from, also a
 * read-only one: TMPDIR, or /tmp where it is unset or not a full path. 0 after a folder that
 * cannot be used was named with the reason. */
static int settle_temporary_folder(void)
{
    static char temporary[MAX_PATH + 2];
    const char *folder = getenv("TMPDIR");
    const char *variable = "TMPDIR=";
    if (folder == NULL || folder[0] != '/') {
        folder = "/tmp";
        variable = "";
    }
    char full[MAX_PATH + 1];
    DWORD got = GetFullPathNameA(folder, sizeof full, full, NULL);
    struct stat st;
    const char *problem = NULL;
    if (got == 0 || got > MAX_PATH - 64) {
        problem = strerror(ENAMETOOLONG);
    } else if (stat(full, &st) != 0) {
        problem = strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        problem = strerror(ENOTDIR);
    } else if (faccessat(AT_FDCWD, full, W_OK | X_OK, AT_EACCESS) != 0) {
        problem = strerror(errno);
    }
    if (problem != NULL) {
        static char named[MAX_PATH + 16];
        static char message[256];
        snprintf(named, sizeof named, "%s%s", variable, folder);
        snprintf(message, sizeof message, "%s (--stdout makes its WAV there)", problem);
        report_notice(named, message);
        return 0;
    }
    snprintf(temporary, sizeof temporary, "%s/", full);
    intermediate_prefix = temporary;
    return 1;
}

/* 1 when the program was started without a standard output (it is /dev/null now). */
static int stdout_was_missing = 0;

/* The combinations that cannot be run, and where the output goes: a report on standard output
 * takes a copy of it, and a quiet run (or one that writes its WAV there) sends its console to
 * /dev/null. 0 after the problem was reported. */
static int settle_output(void)
{
    if (run_options.to_stdout) {
        if (run_options.mode != RUN_RESTORE) {
            fputs("halvex: --stdout cannot be combined with --dry-run or --test\n", stderr);
            usage_error();
            return 0;
        }
        if (run_options.file_count != 1 || run_options.folder_count != 0) {
            fputs("halvex: --stdout restores exactly one FILE\n", stderr);
            usage_error();
            return 0;
        }
        if (run_options.report_path != NULL && strcmp(run_options.report_path, "-") == 0) {
            fputs("halvex: --stdout and --report=- cannot share standard output\n", stderr);
            usage_error();
            return 0;
        }
        if (isatty(STDOUT_FILENO)) {
            fputs("halvex: will not write a WAV to a terminal (--stdout)\n", stderr);
            return 0;
        }
        /* The WAV would go to /dev/null, and the exit status would say it came. */
        if (stdout_was_missing) {
            fputs("halvex: no standard output to write the WAV to (--stdout)\n", stderr);
            return 0;
        }
        /* A pipeline learns from the exit status that no WAV came. */
        run_options.quiet = 1;
        run_options.strict = 1;
        if (!settle_temporary_folder()) {
            return 0;
        }
    }
    if (run_options.report_path != NULL && !open_report(run_options.report_path)) {
        fprintf(stderr, "halvex: %s: %s\n", run_options.report_path,
                errno == ELOOP ? "Is a symbolic link." : strerror(errno));
        return 0;
    }
    if (run_options.to_stdout && report_shares_stdout()) {
        fputs("halvex: --stdout and --report=- cannot share standard output\n", stderr);
        usage_error();
        return 0;
    }
    if (run_options.quiet) {
        fflush(stdout);
        stdout_fd = dup(STDOUT_FILENO);
        if (stdout_fd < 0 || freopen("/dev/null", "w", stdout) == NULL) {
            fprintf(stderr, "halvex: %s\n", strerror(errno));
            return 0;
        }
    }
    return 1;
}

/* A descriptor 0, 1 or 2 the program was started without is opened on /dev/null, so that no
 * file or channel the run opens takes its number and receives the console meant for it. */
static int open_missing_standard_descriptors(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) {
            continue;
        }
        if (fd == STDOUT_FILENO) {
            stdout_was_missing = 1;
        }
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return 0;
        }
        if (opened != fd) {
            /* A lower one was missing as well and took it: it is filled in its own turn. */
            close(opened);
            return 0;
        }
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (!open_missing_standard_descriptors()) {
        return 1;
    }
    int exit_code = parse_options(argc, argv);
    if (exit_code >= 0) {
        return exit_code;
    }
    if (!check_settings()) {
        return usage_error();
    }
    if (!take_named_paths(argc, argv) || !settle_output()) {
        return 1;
    }
    return run_main();
}
