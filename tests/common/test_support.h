/* What the tests share: temporary folders, whole files, running the built programs and shell
 * commands, and WAV and packed (SKORV) files built chunk by chunk. */
#ifndef HALVEX_TESTS_TEST_SUPPORT_H
#define HALVEX_TESTS_TEST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace hxtest {

typedef std::vector<uint8_t> Bytes;

/* The build tree, and the programs in it. */
std::string build_dir();
std::string packer();
std::string restorer();

/* ---- files -------------------------------------------------------------------------------- */

/* A fresh folder below /tmp, removed with everything in it (unreadable folders too) when the
 * object goes, unless HALVEX_KEEP_TEMP is set. path is empty when it could not be made. */
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

/* The whole file into *out; false when it cannot be read. */
bool read_file(const std::string &path, Bytes *out);
/* The whole file; empty when it cannot be read. */
Bytes read_file(const std::string &path);
std::string read_text(const std::string &path);
/* Makes or replaces the file with exactly these bytes; false on any failure. */
bool write_file(const std::string &path, const Bytes &bytes);
bool write_file(const std::string &path, const std::string &bytes);
bool append_file(const std::string &path, const std::string &bytes);
/* Whether the name exists (a dangling link counts). */
bool exists(const std::string &path);
/* The names in a folder, "." and ".." left out, sorted. */
std::vector<std::string> list_dir(const std::string &dir);
/* How many entries of the folder have names that begin with prefix; -1 when it cannot be read. */
int count_named(const std::string &folder, const std::string &prefix);
/* Every file below dir, dot files too, by its path there (a/b for b in the subfolder a), with its
 * bytes. Links are not followed. */
std::map<std::string, Bytes> files_below(const std::string &dir);
/* Sends everything the process prints from here on into the file at path (for death tests,
 * whose standard output the parent cannot see). */
void redirect_stdout(const std::string &path);

/* ---- runs --------------------------------------------------------------------------------- */

/* Gives a program about to be started, in the child of fork, the signal state of one started
 * from a terminal: no signal blocked or ignored. A harness may start the tests with some blocked
 * (SIGTERM) or ignored, and neither the program nor the signals a test sends it may depend on
 * that. */
void reset_signals_for_program();

std::string shell_quote(const std::string &s);

struct RunResult {
    int status = -1; /* the exit code; see run and run_program for a run that did not exit */
    std::string out;
    std::string err;
};

/* Runs a shell command in dir (empty: the current folder), capturing both outputs; status -1
 * when the shell did not exit normally. */
RunResult run(const std::string &cmd, const std::string &dir = "");

/* Runs program (a path) in the folder cwd with the arguments, its signal state reset; its
 * standard output and error are kept apart (with keep_err false the error goes to the test's
 * own). The error stream is small and is read after the output, so the child never blocks on
 * it. status is 128 + the signal's number when a signal ended it. */
RunResult run_program(const std::string &program, const std::string &cwd,
                      const std::vector<std::string> &arguments = {}, bool keep_err = true);

/* A program started in the background, its standard output read through a pipe. */
struct Run {
    pid_t pid = -1;
    int out = -1; /* the pipe's reading end; -1 when the start failed */
    std::string output;
    int wait_status = 0;    /* as waitpid reports it */
    int exit_code = -1;     /* 128 + the signal's number when a signal ended it */
    bool timed_out = false; /* it took more than a minute and was killed */
    int hold = -1;          /* for a held run: the test's own writing end of its output pipe */
    bool reaped = false;    /* it ended and was waited for already */
};

/* Starts argv (argv[0] a path) in the folder cwd, its signal state reset; its standard error
 * goes to /dev/null unless keep_err. in_child, when given, runs in the child just before the
 * program starts. */
Run start_program(const std::vector<std::string> &argv, const std::string &cwd,
                  bool keep_err = false, const std::function<void()> &in_child = nullptr);
/* Starts argv as start_program does, held: it can print only a little (a few hundred bytes)
 * beyond what the test has read, so that no timing lets it get far past an output the test waits
 * for. Go on with stop_when. */
Run start_held_program(const std::vector<std::string> &argv, const std::string &cwd,
                       bool keep_err = false);
/* Lets a held run go on, stopping it (SIGSTOP) whenever it has printed more and reading that,
 * until its output satisfies seen: then it is left stopped, its output read to there, and true
 * is returned; the test may send it signals, then continues it (SIGCONT) and finishes it. false
 * when the run ended first (or printed nothing more for a minute). The run is held no longer
 * after this. */
bool stop_when(Run *r, const std::function<bool(const std::string &)> &seen);
/* Reads what the run printed so far, waiting up to wait_ms for more; false once it has closed
 * its output. */
bool pump(Run *r, int wait_ms);
/* Reads the run's output to its end and waits for it. When its output first shows stop_at
 * (not empty), it is stopped, meddle is called with everything it printed until then, and it
 * goes on. A run that takes more than a minute is described (the stacks of its processes' threads,
 * on standard error), killed and marked timed out. */
void finish(Run *r, const std::string &stop_at = "",
            const std::function<void(const std::string &)> &meddle = nullptr);

/* Whether a tool of that name is on the PATH. */
bool have_tool(const char *name);
/* The tools among these that are not on the PATH, as "lame, sox"; empty when all are there. */
std::string missing_tools(std::initializer_list<const char *> tools);
/* True when the suite runs as CI runs it (CI=true); see needs.h. */
bool in_ci();
/* Whether strace can trace a child here (asked once). */
bool tracing_works();

/* ---- WAV and packed files ----------------------------------------------------------------- */

/* An ID3v2 tag of body bytes of every value (cover art: sync-like bytes among them), drawn from
 * seed; nothing for 0. */
Bytes id3v2_tag(uint32_t body, unsigned seed);
/* Appends b to a. */
void append(Bytes &a, const Bytes &b);
/* A packed file's stream; front gets what stands before it (the packed header, the header
 * block and the trailer block). */
Bytes packed_stream(const Bytes &file, Bytes *front);
/* The offsets of the frames of a clean Layer-3 stream (behind an ID3v2 tag, if any), up to the
 * first that is not one or does not end inside the stream, and that end last. */
std::vector<size_t> layer3_frame_offsets(const Bytes &stream);
uint32_t le32(const Bytes &b, size_t off);
uint16_t le16(const Bytes &b, size_t off);
void put16(Bytes &b, uint16_t v);
void put32(Bytes &b, uint32_t v);
void put_bytes(Bytes &b, const void *p, size_t n);
void put_text(Bytes &b, const char *text);
/* A four-character chunk id. */
void put_id(Bytes &b, const char *id);

/* A chunk with its pad byte when its size is odd (and pad is true). */
Bytes chunk(const char *id, const Bytes &payload, bool pad = true);
/* The 16-byte fmt payload of integer PCM. */
Bytes pcm_fmt(uint16_t channels, uint32_t rate, uint16_t bits);
/* "RIFF", size, "WAVE" and the chunks; riff_size -1: the correct size. */
Bytes riff(const std::vector<Bytes> &chunks, int64_t riff_size = -1);
/* A LIST/INFO chunk with one INAM entry. */
Bytes list_info(const std::string &title);
/* 16-bit samples of a sine sweep with a little noise, interleaved, with lead silence of
 * lead_zero frames. */
Bytes sine16(uint32_t rate, int channels, uint32_t frames, uint32_t lead_zero = 0);

/* A WAV header block as a packed file stores it: "WAVE", the fmt chunk with the bytes of fmt
 * (padded when odd), further chunks as given, and the id "data". */
Bytes wave_header_block(const Bytes &fmt, const Bytes &extra_chunks = Bytes());

/* The fields of a packed file's fixed header that are not lengths. */
struct PackedFields {
    uint32_t stream_byte_rate = 16000;
    uint32_t lead_keep = 0;
    uint32_t tail_keep = 0;
    uint32_t target_length = 0;
};
/* The 30-byte fixed header with the given lengths, then the blocks and the stream as given;
 * magic replaces the first bytes ("SKORV" and its terminator by default). */
Bytes packed_file(const PackedFields &fields, uint32_t header_length, uint32_t trailer_length,
                  const Bytes &header, const Bytes &trailer, const Bytes &stream,
                  const char magic[6] = "SKORV");
/* A consistent packed file: lengths from the blocks; trailer_present false stores the absent
 * length and no trailer. */
Bytes packed_file(const PackedFields &fields, const Bytes &header, bool trailer_present,
                  const Bytes &trailer, const Bytes &stream);
/* The fixed header alone (stream byte rate 16000, no keep counts), followed by rest. */
std::string packed_header(unsigned header_length, unsigned trailer_length,
                          const std::string &rest = std::string());

} // namespace hxtest

#endif
