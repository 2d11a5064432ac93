/* halvex-pack: packs RIFF/WAVE files into SKORV files that halvex restores. */
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "conversion.h"
#include "input.h"
#include "interrupts.h"
#include "jobs.h"
#include "output.h"
#include "pack.h"
#include "processors.h"
#include "skorv.h"
#include "version.h"
#include "walk.h"

static const char help_text[] =
    "Usage: halvex-pack [OPTION]... FILE.wav|FOLDER...\n"
    "  or:  halvex-pack --info FILE.mp3...\n"
    "Pack each WAV file into a SKORV file FILE.mp3 beside it, which halvex restores.\n"
    "The WAV's header and trailer bytes are kept; its audio is re-encoded as MPEG\n"
    "Layer-3, which is lossy. A FOLDER stands for the .wav files in it.\n"
    "\n"
    "Options:\n"
    "  -b, --bitrate=KBPS  bit rate of the stream in kbit/s (default: 128 stereo and\n"
    "                        64 mono at 32 kHz and above; below, the lowest whose\n"
    "                        frames carry the encoder-delay tag)\n"
    "  -r, --recursive     also pack the .wav files in the folders below each FOLDER\n"
    "  -f, --force         overwrite an existing FILE.mp3 that is not a SKORV file\n"
    "      --rm            delete each WAV once its SKORV file is on disk\n"
    "  -q, --quiet         print nothing for files that were packed\n"
    "      --info          show the header fields and layout of each SKORV file named\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 every file was packed (with --info: every file is a SKORV file),\n"
    "1 a file failed or the codec module cannot be loaded, 2 wrong usage.\n"
    "Environment: HALVEX_JOBS, files packed at once (1 to 256; default one per\n"
    "processor); HALVEX_PACK_THREADS, encoders of one WAV (1 to 64; default one per\n"
    "processor, 1: the stream in one piece).\n"
    "See halvex-pack(1).\n";

static const char version_text[] =
    "halvex-pack " HALVEX_VERSION "\n" HALVEX_COPYRIGHT "\nLicense: " HALVEX_LICENSE "\n";

/* Every signal that would end the process removes the output in progress first and ends the
 * workers, then ends the process as it would have. */
static void on_signal(int sig, int raised_here)
{
    (void)raised_here;
    output_abandon_in_signal();
    jobs_signal_workers(sig);
    signal(sig, SIG_DFL);
    raise(sig);
}

/* The interrupt signals of both programs (interrupts.h), one the process was started with
 * ignored staying ignored. A file size limit fails the write instead (EFBIG), reported on the
 * file's line; a mapped input cut short is the input module's to report. */
static void install_signal_handlers(void)
{
    catch_interrupt_signals(on_signal);
    signal(SIGXFSZ, SIG_IGN);
    input_install_handler();
}

// Prints one block per file, with a blank line between blocks, and returns the exit status: 1 if
// any file failed. Failures go to stdout too, in the place where the file's block would have been.
static int run_info(const std::vector<std::string> &paths)
{
    int failed = 0;
    for (size_t i = 0; i < paths.size(); i++) {
        std::string shown = printable(paths[i]);
        if (i)
            fputc('\n', stdout);
        InputFile in;
        std::string error;
        char *text = nullptr;
        size_t text_size = 0;
        InputRefusal refusal;
        if (input_open(AT_FDCWD, paths[i].c_str(), INPUT_FOLLOW, &in, &refusal, &error)) {
            if (!in.bytes) {
                error = "not a SKORV file (empty)";
            } else {
                // The report is built in memory so that a file failing halfway through leaves no
                // partial output. text is ready for use only after fclose, which is why the stream
                // is closed before anything is printed.
                FILE *mem = open_memstream(&text, &text_size);
                int ok = mem && skorv_print_info(mem, shown.c_str(), in.bytes, in.size, &error);
                if (mem)
                    fclose(mem);
                // Tested even when the report succeeded, because the zeros mapped over the missing
                // part may have been read as data.
                if (input_cut_short())
                    error = "cut short while it was being read";
                else if (!ok && error.empty())
                    error = "not a SKORV file";
            }
            input_close(&in);
        }
        if (error.empty())
            fputs(text, stdout);
        free(text);
        if (!error.empty()) {
            printf("%s: %s\n", shown.c_str(), error.c_str());
            failed = 1;
        }
    }
    return failed;
}

struct Run {
    PackOptions options;
    int quiet;
    int failed;
    /* The outputs written so far (output_key). */
    std::set<std::string> written;
    /* The files visited so far (visit_key). */
    std::set<std::string> visited;
};

/* What makes two visits one file: the same name in the same folder (its device and inode), be
 * it named twice, named by two paths (x.wav, ./x.wav) or named and found in a folder, or a
 * folder reached by two paths. Both are known from the folder's descriptor, also once --rm has
 * deleted the file; empty for a file named by a path whose folder cannot be opened. */
static std::string visit_key(int dir_fd, const char *name)
{
    struct stat dir;
    if (dir_fd == AT_FDCWD || fstat(dir_fd, &dir) != 0)
        return std::string();
    return std::to_string(dir.st_dev) + ":" + std::to_string(dir.st_ino) + ":" + name;
}

/* 1 when the file was visited before in this run: it is one file, packed (or reported) once,
 * and its repeats say nothing. */
static int visited_before(Run *run, int dir_fd, const char *name)
{
    std::string key = visit_key(dir_fd, name);
    return !key.empty() && !run->visited.insert(key).second;
}

/* What names a file's output: its folder's device and inode, and the output's name there;
 * empty for a file named by a path whose folder cannot be opened. */
static std::string output_key(int dir_fd, const char *name)
{
    struct stat dir;
    if (dir_fd == AT_FDCWD || fstat(dir_fd, &dir) != 0)
        return std::string();
    return std::to_string(dir.st_dev) + ":" + std::to_string(dir.st_ino) + ":" +
           pack_output_path(name);
}

/* The line of a file whose output another file of the run has already been packed into:
 * replacing it would lose the first file's audio (its WAV may be gone with --rm). */
static void already_written(const std::string &shown, Transcript *t)
{
    t->parts.emplace_back(2, printable(shown) + ": error: " + printable(pack_output_path(shown)) +
                                 " was already written from another file in this run\n");
    t->failed = 1;
}

/* Packs one file, its lines kept in t. */
static void pack_into(void *ctx, int dir_fd, const char *name, const std::string &shown, int found,
                      Transcript *t)
{
    Run *run = (Run *)ctx;
    std::string out_shown = printable(pack_output_path(shown));
    std::string outcome;
    PackResult r = pack_file(dir_fd, name, run->options, &outcome);
    if (r == PACK_DONE) {
        t->written = output_key(dir_fd, name);
        if (!run->quiet)
            t->parts.emplace_back(1, printable(shown) + " -> " + out_shown + ": " + outcome + "\n");
    } else {
        /* A file found in a folder and gone since (another run packed it) fails nothing. */
        int skipped = r == PACK_SKIPPED || (r == PACK_GONE && found);
        if (r == PACK_GONE && found)
            outcome = "no longer there";
        t->parts.emplace_back(2, printable(shown) + ": " + (skipped ? "skipped" : "error") + ": " +
                                     outcome + "\n");
        if (!skipped)
            t->failed = 1;
    }
}

/* What the run keeps of a file's turn, once its lines are out. */
static void file_played(void *ctx, const Transcript &t)
{
    Run *run = (Run *)ctx;
    if (t.failed)
        run->failed = 1;
    if (!t.written.empty())
        run->written.insert(t.written);
}

/* One file after the other. */
static void pack_one(void *ctx, int dir_fd, const char *name, const std::string &shown, int found)
{
    Run *run = (Run *)ctx;
    if (visited_before(run, dir_fd, name))
        return;
    Transcript t;
    std::string key = output_key(dir_fd, name);
    if (!key.empty() && run->written.count(key))
        already_written(shown, &t);
    else
        pack_into(ctx, dir_fd, name, shown, found, &t);
    play_transcript(t);
    file_played(run, t);
}

/* Several files at once (jobs.h): the check against the outputs written is made at the file's
 * place in the list, once every file before it with the same output has had its turn. */
static void give_to_jobs(void *ctx, int dir_fd, const char *name, const std::string &shown,
                         int found)
{
    Run *run = (Run *)ctx;
    if (visited_before(run, dir_fd, name))
        return;
    std::string key = output_key(dir_fd, name);
    if (!key.empty()) {
        jobs_wait_for_key(key);
        if (run->written.count(key)) {
            Transcript t;
            already_written(shown, &t);
            jobs_note(t);
            return;
        }
    }
    jobs_visit(dir_fd, name, shown, found, key);
}

/* A line of the walk's own (a folder that cannot be read) at its place among the files'. */
static void note_walk_line(const std::string &line)
{
    Transcript t;
    t.parts.emplace_back(2, line);
    jobs_note(t);
}

// Returns 2, the exit status for wrong usage, for main to pass on. msg is null when getopt_long
// has already printed its own message.
static int usage_error(const char *msg, const char *arg)
{
    if (msg)
        fprintf(stderr, "halvex-pack: %s%s\n", msg, arg ? arg : "");
    fprintf(stderr, "Try 'halvex-pack --help'.\n");
    return 2;
}

// Values from 256 up cannot collide with the character codes of the short options.
enum { OPT_RM = 256, OPT_INFO };

// Options with a short form return its letter, so a single switch in main handles both spellings.
// The zero entry ends the table.
static const struct option long_options[] = {
    {"bitrate", required_argument, nullptr, 'b'},
    {"recursive", no_argument, nullptr, 'r'},
    {"force", no_argument, nullptr, 'f'},
    {"rm", no_argument, nullptr, OPT_RM},
    {"quiet", no_argument, nullptr, 'q'},
    {"info", no_argument, nullptr, OPT_INFO},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

int main(int argc, char **argv)
{
    Run run;
    run.options = {0, 0, 0};
    run.quiet = 0;
    run.failed = 0;
    int recursive = 0, info = 0, c;
    argv[0] = (char *)"halvex-pack"; /* the name getopt's messages begin with */
    while ((c = getopt_long(argc, argv, "b:rfqhV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'b': {
            char *end;
            long v = strtol(optarg, &end, 10);
            if (!*optarg || *end || v <= 0 || v > 1000)
                return usage_error("not a bit rate in kbit/s: ", optarg);
            run.options.kbps = (int)v;
            break;
        }
        case 'r':
            recursive = 1;
            break;
        case 'f':
            run.options.force = 1;
            break;
        case OPT_RM:
            run.options.remove_source = 1;
            break;
        case 'q':
            run.quiet = 1;
            break;
        case OPT_INFO:
            info = 1;
            break;
        case 'h':
            fputs(help_text, stdout);
            return 0;
        case 'V':
            fputs(version_text, stdout);
            return 0;
        default:
            return usage_error(nullptr, nullptr);
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty())
        return usage_error("no files named", nullptr);
    int bad = find_bad_count_setting(ALL_SETTINGS);
    if (bad >= 0) {
        const CountSetting *b = &count_settings[bad];
        fprintf(stderr, "halvex-pack: %s must be a whole number from %u to %u\n", b->name, b->low,
                b->high);
        return usage_error(nullptr, nullptr);
    }
    install_signal_handlers();
    if (info)
        return run_info(args);
    /* Files are packed at once by as many workers as there are processors, or as HALVEX_JOBS
     * says; one worker packs them one after the other in the run itself. */
    unsigned jobs = 0;
    if (read_count_setting(SETTING_JOBS, &jobs) <= 0)
        jobs = usable_processors();
    /* A long PCM WAV is encoded in segments, by several encoders at once, wherever more than
     * one processor is usable (or HALVEX_PACK_THREADS asks for more than one encoder): the
     * segments depend on the audio only, so every file gets the same bytes however many
     * threads its worker has. With a single processor the stream is encoded in one piece. */
    unsigned encoders = 0;
    if (read_count_setting(SETTING_PACK_THREADS, &encoders) > 0) {
        run.options.segments = encoders > 1;
        run.options.segment_threads = encoders;
    } else {
        run.options.segments = usable_processors() > 1;
    }
    VisitFn visit = pack_one;
    if (jobs > 1) {
        jobs_begin(jobs, pack_into, file_played, &run);
        walk_note = note_walk_line;
        visit = give_to_jobs;
    }
    for (const std::string &a : args)
        if (!walk_argument(a, recursive, visit, &run))
            run.failed = 1;
    if (jobs > 1)
        jobs_end();
    conversion_unload_l3();
    return run.failed;
}
