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
#include <tuple>
#include <vector>

#include "conversion.h"
#include "input.h"
#include "output.h"
#include "pack.h"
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
    "See halvex-pack(1).\n";

static const char version_text[] =
    "halvex-pack " HALVEX_VERSION "\n" HALVEX_COPYRIGHT "\nLicense: " HALVEX_LICENSE "\n";

// Cleans up, then lets the same signal end the process, so that the parent sees the real cause of
// death. The signal is blocked while its handler runs, so the raised one takes effect when this
// function returns.
static void on_signal(int sig)
{
    output_abandon_in_signal();
    signal(sig, SIG_DFL);
    raise(sig);
}

/* 1 when the process was started with sig ignored (nohup, a background job of a script): whoever
 * started it asked it to live on through that signal. */
static int started_ignoring(int sig)
{
    // A null new action only queries the current one. SA_SIGINFO is tested first because
    // sa_handler is meaningful only when that flag is clear.
    struct sigaction inherited;
    return sigaction(sig, nullptr, &inherited) == 0 && !(inherited.sa_flags & SA_SIGINFO) &&
           inherited.sa_handler == SIG_IGN;
}

/* Every signal that would end the process removes the output in progress first; one it was
 * started with ignored stays ignored. A file size limit fails the write instead (EFBIG),
 * reported on the file's line; a mapped input cut short is the input module's to report. */
static void install_signal_handlers(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    // The set serves twice: as the list of signals to catch below, and as the mask that keeps
    // these signals from interrupting one another's cleanup.
    output_cleanup_signals(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&sa.sa_mask, sig) == 1 && !started_ignoring(sig))
            sigaction(sig, &sa, nullptr);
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

// State shared by all the files of a run; main hands it to walk_argument, which passes it on to
// pack_one as ctx.
struct Run {
    PackOptions options;
    int quiet;
    // Becomes the exit status: set to 1 by any file or argument that fails, and not cleared again.
    int failed;
    /* The outputs written so far: folder's device and inode, and name. */
    std::set<std::tuple<dev_t, ino_t, std::string>> written;
};

// Packs one file and reports its outcome: success on stdout unless quiet, anything else on stderr.
// A failure is recorded in the Run and does not stop the files after it.
static void pack_one(void *ctx, int dir_fd, const char *name, const std::string &shown, int found)
{
    Run *run = (Run *)ctx;
    std::string out_shown = printable(pack_output_path(shown));
    struct stat dir;
    std::tuple<dev_t, ino_t, std::string> key;
    // The folder is identified by device and inode, so reaching it through two different paths
    // still gives the same key. AT_FDCWD is no real descriptor for fstat, so without a folder
    // descriptor the duplicate check is left out.
    int keyed = dir_fd != AT_FDCWD && fstat(dir_fd, &dir) == 0;
    if (keyed) {
        key = std::make_tuple(dir.st_dev, dir.st_ino, pack_output_path(name));
        if (run->written.count(key)) {
            /* Replacing it would lose the first file's audio (its WAV may be gone with --rm). */
            fflush(stdout);
            fprintf(stderr, "%s: error: %s was already written from another file in this run\n",
                    printable(shown).c_str(), out_shown.c_str());
            run->failed = 1;
            return;
        }
    }
    std::string outcome;
    PackResult r = pack_file(dir_fd, name, run->options, &outcome);
    if (r == PACK_DONE) {
        // Recorded only on success, so a failed file does not keep a later one from writing the
        // same output.
        if (keyed)
            run->written.insert(key);
        if (!run->quiet)
            printf("%s -> %s: %s\n", printable(shown).c_str(), out_shown.c_str(), outcome.c_str());
    } else {
        /* A file found in a folder and gone since (another run packed it) fails nothing. */
        int skipped = r == PACK_SKIPPED || (r == PACK_GONE && found);
        if (r == PACK_GONE && found)
            outcome = "no longer there";
        // Flushed before writing to stderr, so that the lines keep their order when both streams
        // go to the same place.
        fflush(stdout);
        fprintf(stderr, "%s: %s: %s\n", printable(shown).c_str(), skipped ? "skipped" : "error",
                outcome.c_str());
        if (!skipped)
            run->failed = 1;
    }
    // A signal's default action discards buffered output, so each file's line is pushed out before
    // the next file starts.
    fflush(stdout);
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
            // Refuses an empty value, trailing text as in "128k", and anything outside 1 to 1000;
            // an overflowing number comes back from strtol as a huge value and fails the same
            // range test. Whether MPEG has such a rate is not checked here: 130 passes.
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
    // Has to come before the first file is opened, since input_open relies on the page size set
    // along with the SIGBUS handler.
    install_signal_handlers();
    // With --info the packing options have no effect, and the codec module is not touched.
    if (info)
        return run_info(args);
    // An argument that fails is noted, and the remaining ones are still processed.
    for (const std::string &a : args)
        if (!walk_argument(a, recursive, pack_one, &run))
            run.failed = 1;
    conversion_unload_l3();
    return run.failed;
}
