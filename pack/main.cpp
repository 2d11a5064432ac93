/* halvex-pack: packs RIFF/WAVE files into SKORV files that halvex restores. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "codec.h"
#include "pack.h"
#include "skorv.h"

static const char help_text[] =
    "NAME\n"
    "    halvex-pack - pack RIFF/WAVE files into SKORV files for halvex\n"
    "\n"
    "SYNOPSIS\n"
    "    halvex-pack [-b KBPS] [-r] [--force] [--rm] [-q] FILE.wav|FOLDER...\n"
    "    halvex-pack --info FILE.mp3...\n"
    "    halvex-pack --help\n"
    "\n"
    "DESCRIPTION\n"
    "    For every WAV file named, halvex-pack writes FILE.mp3 beside it: a SKORV file\n"
    "    that keeps the WAV's header bytes (from \"WAVE\" up to the \"data\" id) and every\n"
    "    byte behind its audio data unchanged, and carries the audio re-encoded as a\n"
    "    constant-bit-rate MPEG Layer-3 stream. Run in a folder, halvex restores each\n"
    "    such file to a WAV with the original's header and trailer bytes, its sample\n"
    "    format and its length.\n"
    "\n"
    "    PCM audio (8, 16, 24 or 32 bits) is encoded as it is. Any other format the codec\n"
    "    manager knows (IMA ADPCM, MS ADPCM, A-law, mu-law, GSM 6.10, IEEE float,\n"
    "    WAVE_FORMAT_EXTENSIBLE) is decoded to PCM first; halvex encodes it back. The\n"
    "    stream's first frame holds the encoder-delay tag, so that decoding is\n"
    "    sample-exact; at bit rates whose frames are 156 bytes or shorter no tag fits,\n"
    "    and the file's line says so.\n"
    "\n"
    "    A folder stands for the .wav files in it (and below it with -r; links to\n"
    "    folders are not followed). Every file gets one line with its outcome.\n"
    "\n"
    "    The output is written under a temporary name in the same folder and renamed\n"
    "    into place only when it is complete and on disk. An existing FILE.mp3 that is\n"
    "    a SKORV file is replaced; any other existing FILE.mp3 is left alone unless\n"
    "    --force is given.\n"
    "\n"
    "    Refused: files that are not RIFF/WAVE, WAVs whose first chunk is not \"fmt \"\n"
    "    (halvex reads the format right behind \"WAVE\"), WAVs without a data chunk, more\n"
    "    than two channels, sample rates MPEG audio cannot carry (only 8000, 11025,\n"
    "    12000, 16000, 22050, 24000, 32000, 44100 and 48000 Hz; resample first), 4 GiB\n"
    "    and more.\n"
    "\n"
    "OPTIONS\n"
    "    -b KBPS, --bitrate KBPS\n"
    "        The stream's bit rate in kbit/s. Default: 128 for stereo and 64 for mono at\n"
    "        32 kHz and above; below, the lowest rate whose frames carry the tag (56 at\n"
    "        22.05 kHz, 24 at 8 kHz). It must be a bit rate of the sample rate's MPEG\n"
    "        version (MPEG-1: 32..320, MPEG-2 and 2.5: 8..160).\n"
    "    -r, --recursive\n"
    "        Descend into the subfolders of the folders named.\n"
    "    -f, --force\n"
    "        Overwrite an existing FILE.mp3 even when it is not a SKORV file.\n"
    "    --rm\n"
    "        Delete each WAV once its SKORV file is on disk.\n"
    "    -q, --quiet\n"
    "        Print nothing for files that were packed; failures are still reported.\n"
    "    --info\n"
    "        Print the header fields and layout of each SKORV file named, or say that\n"
    "        it is not one.\n"
    "    -h, --help\n"
    "        Print this text.\n"
    "\n"
    "EXIT STATUS\n"
    "    0  every file was packed (with --info: every file is a SKORV file)\n"
    "    1  some file failed, or the codec module cannot be loaded\n"
    "    2  wrong usage\n"
    "\n"
    "FILES\n"
    "    L3CODECP.ACM  the MPEG Layer-3 codec module, looked for beside halvex-pack and\n"
    "                  in ../lib/halvex relative to it.\n"
    "\n"
    "EXAMPLES\n"
    "    halvex-pack take1.wav take2.wav      writes take1.mp3 and take2.mp3\n"
    "    halvex-pack -r --rm recordings/      packs a tree, deleting the WAVs\n"
    "    halvex-pack --info take1.mp3         shows what take1.mp3 holds\n"
    "\n"
    "SEE ALSO\n"
    "    halvex(1)\n";

static void on_signal(int sig)
{
    pack_abandon_in_signal();
    signal(sig, SIG_DFL);
    raise(sig);
}

static int has_wav_suffix(const char *name)
{
    size_t n = strlen(name);
    return n > 4 && strcasecmp(name + n - 4, ".wav") == 0;
}

/* The .wav files of a folder, sorted; subfolders too when recursive. Dot entries other than
 * files are skipped, links to folders are not followed. */
static void collect_folder(const std::string &dir, int recursive, std::vector<std::string> *files,
                           std::vector<std::string> *errors)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        errors->push_back(dir + ": cannot open folder: " + strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string prefix = dir == "/" ? "/" : dir == "." ? "" : dir + "/";
    for (const std::string &n : names) {
        std::string path = prefix + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive && n[0] != '.')
                collect_folder(path, recursive, files, errors);
        } else if (has_wav_suffix(n.c_str()) && n[0] != '.') {
            files->push_back(path);
        }
    }
}

/* The output's folder resolved, and its name: two inputs of one run that would write the same
 * SKORV file (x.wav and x.WAV, or x and x.wav) are told apart by it. */
static std::string output_key(const std::string &input)
{
    std::string out = pack_output_path(input);
    size_t slash = out.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved))
        return out;
    return std::string(resolved) + "/" + base;
}

static int run_info(const std::vector<std::string> &paths)
{
    int failed = 0;
    for (size_t i = 0; i < paths.size(); i++) {
        const char *p = paths[i].c_str();
        if (i)
            fputc('\n', stdout);
        int fd = open(p, O_RDONLY | O_NONBLOCK);
        struct stat st;
        std::string error;
        if (fd < 0) {
            error = std::string("cannot open: ") + strerror(errno);
        } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "not a regular file";
        } else if (st.st_size == 0) {
            error = "not a SKORV file (empty)";
        } else {
            void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (m == MAP_FAILED) {
                error = std::string("cannot read: ") + strerror(errno);
            } else {
                if (!skorv_print_info(stdout, p, (const uint8_t *)m, (uint64_t)st.st_size,
                                      &error) && error.empty())
                    error = "not a SKORV file";
                munmap(m, (size_t)st.st_size);
            }
        }
        if (fd >= 0)
            close(fd);
        if (!error.empty()) {
            printf("%s: %s\n", p, error.c_str());
            failed = 1;
        }
    }
    return failed;
}

static int usage_error(const char *msg, const char *arg)
{
    fprintf(stderr, "halvex-pack: %s%s\nTry 'halvex-pack --help'.\n", msg, arg ? arg : "");
    return 2;
}

int main(int argc, char **argv)
{
    PackOptions opt = {0, 0, 0};
    int recursive = 0, quiet = 0, info = 0, options_done = 0;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options_done || a[0] != '-' || a[1] == 0) {
            args.push_back(a);
        } else if (strcmp(a, "--") == 0) {
            options_done = 1;
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(help_text, stdout);
            return 0;
        } else if (strcmp(a, "-b") == 0 || strcmp(a, "--bitrate") == 0) {
            if (i + 1 >= argc)
                return usage_error("missing bit rate after ", a);
            char *end;
            long v = strtol(argv[++i], &end, 10);
            if (*end || v <= 0 || v > 1000)
                return usage_error("not a bit rate in kbit/s: ", argv[i]);
            opt.kbps = (int)v;
        } else if (strcmp(a, "-r") == 0 || strcmp(a, "--recursive") == 0) {
            recursive = 1;
        } else if (strcmp(a, "-f") == 0 || strcmp(a, "--force") == 0) {
            opt.force = 1;
        } else if (strcmp(a, "--rm") == 0) {
            opt.remove_source = 1;
        } else if (strcmp(a, "-q") == 0 || strcmp(a, "--quiet") == 0) {
            quiet = 1;
        } else if (strcmp(a, "--info") == 0) {
            info = 1;
        } else {
            return usage_error("unknown option ", a);
        }
    }
    if (args.empty())
        return usage_error("no files named", nullptr);
    if (info)
        return run_info(args);

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);

    std::vector<std::string> files, errors;
    for (const std::string &a : args) {
        struct stat st;
        if (stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string dir = a;
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            collect_folder(dir, recursive, &files, &errors);
        } else {
            files.push_back(a);
        }
    }
    int failed = 0;
    for (const std::string &e : errors) {
        fprintf(stderr, "%s\n", e.c_str());
        failed = 1;
    }
    std::set<std::string> written;
    for (const std::string &f : files) {
        std::string outcome;
        std::string key = output_key(f);
        if (written.count(key)) {
            /* Replacing it would lose the first file's audio (its WAV may be gone with --rm). */
            fprintf(stderr, "%s: error: %s was already written from another file in this run\n",
                    f.c_str(), pack_output_path(f).c_str());
            failed = 1;
            continue;
        }
        if (pack_file(f, opt, &outcome)) {
            written.insert(key);
            if (!quiet)
                printf("%s -> %s: %s\n", f.c_str(), pack_output_path(f).c_str(),
                       outcome.c_str());
        } else {
            fflush(stdout);
            fprintf(stderr, "%s: error: %s\n", f.c_str(), outcome.c_str());
            failed = 1;
        }
        fflush(stdout);
    }
    codec_unload_l3();
    return failed;
}
