/* Process entry: the command line. Without arguments the program restores the current folder's
 * tree; options and folder names are checked in full before anything is loaded or scanned. */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include "processors.h"
#include "run.h"
#include "version.h"

static const char usage_line[] = "Usage: halvex [OPTION]... [FOLDER]...\n";

static const char help_text[] =
    "Restores every SKORV file (.mp3) in and below each FOLDER (the current folder by default)\n"
    "to a RIFF/WAVE file beside it, and deletes each source once its WAV is on disk.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run   list the files that would be restored, with their formats, and\n"
    "                  change nothing\n"
    "  -t, --test      decode and check every file in full, and report those that would\n"
    "                  not restore whole; write and delete nothing\n"
    "  -k, --keep      restore, but keep every source\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n"
    "\n"
    "Exit status: 0 after a run (files that failed are reported and left in place),\n"
    "1 after a fatal error or wrong usage, or when --test found a file that would not\n"
    "restore, 2 when more than 20 errors aborted the run, 128+N when signal N ended it.\n"
    "Environment (a value out of its range is wrong usage; \"processor\" means one this\n"
    "run may use, after the affinity mask and the cgroup's CPU quota):\n"
    "  HALVEX_JOBS           files restored at once, 1 to 256 (default one per processor)\n"
    "  HALVEX_L3_THREADS     MPEG audio decoders of one file, 1 to 64\n"
    "  HALVEX_CODEC_THREADS  threads of one ADPCM encoder, 1 to 64\n"
    "                        (both default to the processors shared among the files)\n"
    "  HALVEX_STAGE_THREADS  1 or 2: 2 (the default) encodes a format other than PCM\n"
    "                        while its audio is decoded, 1 after it\n"
    "See halvex(1).\n";

static const struct option long_options[] = {
    {"dry-run", no_argument, NULL, 'n'}, {"test", no_argument, NULL, 't'},
    {"keep", no_argument, NULL, 'k'},    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'}, {NULL, 0, NULL, 0},
};

/* The usage line and a pointer to the help, on the error stream; the exit code of wrong usage. */
static int usage_error(void)
{
    fputs(usage_line, stderr);
    fputs("Try 'halvex --help' for more information.\n", stderr);
    return 1;
}

/* The run mode that an option letter asks for. */
static RunMode mode_of(int option) { return option == 't' ? RUN_TEST : RUN_DRY; }

/* Reads the options into run_options. Returns -1 to go on with the run, else the exit code:
 * 0 after the help or the version was printed, 1 after wrong usage was reported. */
static int parse_options(int argc, char **argv)
{
    /* getopt's own messages name the program as "halvex", however it was started. */
    argv[0] = (char *)"halvex";
    int option;
    while ((option = getopt_long(argc, argv, "ntkhV", long_options, NULL)) != -1) {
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
    run_options.folder_count = argc - optind;
    run_options.folder_names = argv + optind;
    return -1;
}

/* Makes sure that every job and thread setting of the environment is a number in its range;
 * one that is not is wrong usage, reported with the range. */
static int check_settings(void)
{
    int bad = find_bad_count_setting();
    if (bad < 0) {
        return 1;
    }
    const CountSetting *s = &count_settings[bad];
    fprintf(stderr, "halvex: %s must be a whole number from %u to %u\n", s->name, s->low, s->high);
    return 0;
}

/* Resolves every named folder to its full path, then makes sure that each can be entered, so that
 * a wrong name stops the program before any file is touched. 0 after the first failure was
 * reported. Entering a folder changes no file; the run enters each one again by its full path. */
static int check_named_folders(void)
{
    int count = run_options.folder_count;
    if (count == 0) {
        return 1;
    }
    run_options.folder_paths = (char **)calloc((size_t)count, sizeof(char *));
    if (run_options.folder_paths == NULL) {
        fputs("halvex: not enough memory\n", stderr);
        return 0;
    }
    /* All names are resolved against the folder the program was started in. */
    for (int i = 0; i < count; i++) {
        const char *name = run_options.folder_names[i];
        char *path = (char *)malloc(MAX_PATH + 1);
        run_options.folder_paths[i] = path;
        if (path == NULL) {
            fputs("halvex: not enough memory\n", stderr);
            return 0;
        }
        DWORD got = name[0] != '\0' ? GetFullPathNameA(name, MAX_PATH + 1, path, NULL) : 0;
        if (got == 0 || got > MAX_PATH) {
            fprintf(stderr, "halvex: cannot enter folder '%s'\n", name);
            return 0;
        }
    }
    for (int i = 0; i < count; i++) {
        if (!SetCurrentDirectoryA(run_options.folder_paths[i])) {
            fprintf(stderr, "halvex: cannot enter folder '%s'\n", run_options.folder_names[i]);
            return 0;
        }
    }
    return 1;
}

int main(int argc, char **argv)
{
    int exit_code = parse_options(argc, argv);
    if (exit_code >= 0) {
        return exit_code;
    }
    if (!check_settings()) {
        return usage_error();
    }
    if (!check_named_folders()) {
        return 1;
    }
    return run_main();
}
