/* Whole-program runs of the built halvex against a hostile environment: full
 * disks, folders that cannot be written, sources that vanish, odd things at the
 * destination path or in the tree. Each run happens in a fresh temporary tree,
 * under a time limit, and the test checks that no user file is lost and that
 * the exit code and messages are the right ones. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "needs.h"
#include "test_support.h"

using hxtest::Bytes;
using hxtest::exists;
using hxtest::read_file;
using hxtest::TempDir;
using hxtest::write_file;

namespace {

const std::string fatal_destination =
    "\nFATAL ERROR : \nERROR : Cannot create destination file.\n\n";

struct RunOptions {
    rlim_t file_size_limit = RLIM_INFINITY;
    /* When the output first contains stop_at, the program is stopped,
     * while_stopped is called with everything it printed so far, and the program
     * goes on. */
    std::string stop_at;
    std::function<void(const std::string &)> while_stopped;
    const char *jobs = nullptr; /* HALVEX_JOBS for the run, when set */
};

/* Runs build/halvex in cwd, its standard output read through a pipe. A run that
 * takes longer than 60 seconds is killed and reported as timed out, so that a
 * hang fails the test. */
hxtest::Run run_halvex(const std::string &cwd, const RunOptions &options = RunOptions())
{
    const rlim_t limit = options.file_size_limit;
    const char *jobs = options.jobs;
    hxtest::Run outcome = hxtest::start_program({hxtest::restorer()}, cwd, true, [limit, jobs] {
        if (jobs != nullptr)
            setenv("HALVEX_JOBS", jobs, 1);
        if (limit != RLIM_INFINITY) {
            struct rlimit l = {limit, limit};
            /* Left at its default, SIGXFSZ would kill a program that writes past the
             * limit without taking care of it. */
            signal(SIGXFSZ, SIG_DFL);
            if (setrlimit(RLIMIT_FSIZE, &l) != 0)
                _exit(125);
        }
    });
    hxtest::finish(&outcome, options.stop_at, options.while_stopped);
    return outcome;
}

/* A tmpfs mounted on a fresh folder, detached again when the object goes. */
class Tmpfs {
public:
    Tmpfs(const std::string &point, const std::string &options) : point_(point)
    {
        if (mkdir(point.c_str(), 0755) != 0 && errno != EEXIST) {
            error_ = strerror(errno);
            return;
        }
        if (mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0)
            error_ = strerror(errno);
        else
            mounted_ = true;
    }
    ~Tmpfs()
    {
        if (mounted_)
            umount2(point_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }
    bool make_read_only()
    {
        return mount(nullptr, point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string point_;
    bool mounted_ = false;
    std::string error_;
};

#define SKIP_UNLESS_MOUNTED(fs)                                                                    \
    if (!(fs).mounted())                                                                           \
    HX_SKIP_OR_FAIL("cannot mount a tmpfs here (" + (fs).error() +                                 \
                    "); these cases need root or CAP_SYS_ADMIN")

/* The packed files the tests copy, made once for the whole binary by
 * halvex-pack. */
struct Fixtures {
    TempDir dir;
    Bytes pcm;          /* 0.3 s, 16-bit stereo PCM, with a LIST trailer */
    size_t pcm_wav = 0; /* length of the WAV it restores to */
    Bytes alaw;         /* 0.3 s, A-law mono: restored through an intermediate file */
    Bytes long_pcm;     /* 30 s, 16-bit stereo PCM: takes a while to restore */
    std::string problem;
};

Bytes pcm_wav(uint32_t frames, bool trailer)
{
    std::vector<Bytes> chunks = {hxtest::chunk("fmt ", hxtest::pcm_fmt(2, 44100, 16)),
                                 hxtest::chunk("data", hxtest::sine16(44100, 2, frames))};
    if (trailer)
        chunks.push_back(hxtest::list_info("a trailer behind the audio"));
    return hxtest::riff(chunks);
}

const Fixtures &fixtures()
{
    /* Destroyed at exit, which removes its folder. */
    static Fixtures made_once;
    static bool ready = false;
    Fixtures *f = &made_once;
    if (ready)
        return *f;
    ready = true;
    const std::string &d = f->dir.path;
    write_file(f->dir / "pcm.wav", pcm_wav(13230, true));
    write_file(f->dir / "long.wav", pcm_wav(30 * 44100, false));
    hxtest::RunResult made =
        hxtest::run("sox -n -r 8000 -c 1 -e a-law alaw.wav synth 0.3 sine 440 vol 0.5 && " +
                        hxtest::shell_quote(hxtest::packer()) + " -q pcm.wav long.wav alaw.wav",
                    d);
    if (made.status != 0) {
        f->problem = "making the fixtures failed: " + made.err;
        return *f;
    }
    f->pcm = read_file(f->dir / "pcm.mp3");
    f->alaw = read_file(f->dir / "alaw.mp3");
    f->long_pcm = read_file(f->dir / "long.mp3");
    /* The length of a complete restoration, from a run without any fault. */
    TempDir work;
    write_file(work / "pcm.mp3", f->pcm);
    hxtest::Run clean = run_halvex(work.path);
    f->pcm_wav = read_file(work / "pcm.wav").size();
    if (clean.exit_code != 0 || exists(work / "pcm.mp3") || f->pcm_wav < 1000)
        f->problem = "a clean restoration failed:\n" + clean.output;
    return *f;
}

#define REQUIRE_FIXTURES()                                                                         \
    ASSERT_EQ("", fixtures().problem);                                                             \
    const Fixtures &fx = fixtures()

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* How many intermediate files with unique names lie in the folder. */
int intermediates_left(const std::string &folder)
{
    int count = 0;
    for (const std::string &name : hxtest::list_dir(folder))
        if (name.compare(0, 3, "blh") == 0)
            count++;
    return count;
}

std::string converting_line(const std::string &path)
{
    std::string line = "Converting " + path;
    line.resize(78, ' ');
    return "\n" + line;
}

/* A write that fails part way keeps the source and leaves nothing of the WAV: a WAV
 * of that name that was there before stays as it was, and no partial file takes
 * the room that the next file needs. The failure is counted: the conversion's own
 * line and "Conversion failed." when the audio cannot be written, "Cannot write
 * destination file." when the framing around it cannot; the run goes on. */
TEST(FaultRun, AFullDiskOrFileSizeLimitKeepsTheSource)
{
    REQUIRE_FIXTURES();
    const size_t audio_end = fx.pcm_wav - 40; /* inside the trailer, behind the audio */
    struct Case {
        const char *what;
        const Bytes *packed;
        bool on_tmpfs;       /* else RLIMIT_FSIZE */
        size_t limit;        /* bytes: the tmpfs size or the file size limit */
        bool conversion;     /* "Cannot write output file." and "Conversion failed." */
        bool framing;        /* "ERROR : Cannot write destination file." */
        bool next_file_fits; /* b.mp3, restored behind a.mp3 */
    };
    const Case cases[] = {
        {"file size limit inside the audio", &fx.pcm, false, 20000, true, false, false},
        {"file size limit inside the trailer", &fx.pcm, false, audio_end, false, true, false},
        {"file size limit on the intermediate file", &fx.alaw, false, 2000, true, false, false},
        {"full tmpfs", &fx.pcm, true, 32768, true, false, false},
        {"full tmpfs, the next file fits", &fx.long_pcm, true, 1 << 20, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        std::unique_ptr<Tmpfs> fs;
        std::string work = top.path;
        if (c.on_tmpfs) {
            work = top / "disk";
            fs.reset(new Tmpfs(work, "size=" + std::to_string(c.limit)));
            SKIP_UNLESS_MOUNTED(*fs);
        }
        ASSERT_TRUE(write_file(work + "/a.mp3", *c.packed));
        ASSERT_TRUE(write_file(work + "/a.wav", Bytes(4, 'w')));
        ASSERT_TRUE(write_file(work + "/b.txt", Bytes(100, 'x')));
        if (c.next_file_fits) {
            ASSERT_TRUE(write_file(work + "/b.mp3", fx.pcm));
        }

        RunOptions options;
        if (!c.on_tmpfs)
            options.file_size_limit = c.limit;
        hxtest::Run r = run_halvex(work, options);
        ASSERT_FALSE(r.timed_out) << r.output;
        EXPECT_EQ(0, r.exit_code) << r.output;
        EXPECT_EQ(c.conversion, contains(r.output, "Cannot write output file.\n")) << r.output;
        EXPECT_EQ(c.conversion, contains(r.output, "\nERROR : Conversion failed.\n")) << r.output;
        EXPECT_EQ(c.framing, contains(r.output, "\nERROR : Cannot write destination file.\n"))
            << r.output;
        EXPECT_EQ(r.output.find("ERROR"), r.output.rfind("ERROR")) << "one failure, counted once";
        EXPECT_TRUE(contains(r.output, "\nDone.\n")) << r.output;
        EXPECT_EQ(*c.packed, read_file(work + "/a.mp3")) << "the source stays";
        EXPECT_EQ(Bytes(4, 'w'), read_file(work + "/a.wav")) << "the WAV that was there stays";
        EXPECT_EQ(Bytes(100, 'x'), read_file(work + "/b.txt"));
        if (c.next_file_fits) {
            EXPECT_EQ(fx.pcm_wav, read_file(work + "/b.wav").size());
            EXPECT_FALSE(exists(work + "/b.mp3"));
        }
        const size_t files = c.next_file_fits ? 4 : 3;
        EXPECT_EQ(files, hxtest::list_dir(work).size()) << "nothing else is left";
    }
}

/* A destination that cannot be created ends the run: a directory in its place,
 * a folder on a read-only file system (as root, permission bits would not stop
 * the write), or a file system whose last inode went to the intermediate file.
 */
/* On a disk that fills up as the WAVs are written, the same files are restored for any number of
 * workers: the sources that wait for their folder's flush make room for the next file in both
 * loops, and whatever does not fit fails alike. */
TEST(FaultRun, AFullDiskRestoresTheSameFilesForAnyNumberOfWorkers)
{
    REQUIRE_FIXTURES();
    const size_t page = 4096;
    const size_t source_pages = (fx.pcm.size() + page - 1) / page;
    const size_t wav_pages = (fx.pcm_wav + page - 1) / page;
    const int files = 12;
    for (size_t wavs_that_fit : {3, 6}) {
        SCOPED_TRACE(wavs_that_fit);
        std::vector<std::string> first;
        for (const char *jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(jobs);
            TempDir top;
            const std::string work = top / "disk";
            size_t size = (files * source_pages + (wavs_that_fit + 1) * wav_pages) * page;
            Tmpfs fs(work, "size=" + std::to_string(size));
            SKIP_UNLESS_MOUNTED(fs);
            for (int i = 0; i < files; i++) {
                char name[16];
                snprintf(name, sizeof name, "/f%02d.mp3", i);
                ASSERT_TRUE(write_file(work + name, fx.pcm));
            }
            RunOptions options;
            options.jobs = jobs;
            hxtest::Run r = run_halvex(work, options);
            EXPECT_EQ(0, r.exit_code) << r.output;
            std::vector<std::string> names = hxtest::list_dir(work);
            size_t wavs = 0;
            for (const std::string &name : names)
                wavs += name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0;
            EXPECT_GT(wavs, 0u) << r.output;
            EXPECT_LT(wavs, (size_t)files) << "the disk never filled up";
            if (first.empty())
                first = names;
            EXPECT_EQ(first, names) << r.output;
        }
    }
}

TEST(FaultRun, ADestinationThatCannotBeCreatedIsFatal)
{
    REQUIRE_FIXTURES();
    struct Case {
        const char *what;
        const Bytes *packed;
        const char *mount_options; /* null: a plain folder, with a directory a.wav
                                      in the way */
        bool read_only;
        bool users_pardim; /* a file of the user's bears the intermediate file's
                              fallback name */
        const char *fatal;
    };
    const std::string fatal_intermediate =
        "\nFATAL ERROR : \nERROR : Cannot create intermediate file.\n\n";
    const Case cases[] = {
        {"a directory at the destination", &fx.pcm, nullptr, false, false,
         fatal_destination.c_str()},
        {"a read-only folder", &fx.pcm, "size=1m", true, false, fatal_destination.c_str()},
        {"a read-only folder for the intermediate file", &fx.alaw, "size=1m", true, false,
         fatal_intermediate.c_str()},
        /* The root, a.mp3, b.mp3 and the intermediate file take the four inodes.
         */
        {"no inode left for the destination", &fx.alaw, "size=1m,nr_inodes=4", false, false,
         fatal_destination.c_str()},
        /* No inode for a unique name either; the user's file must not serve
           instead. */
        {"no inode left for the intermediate file", &fx.alaw, "size=1m,nr_inodes=4", false, true,
         fatal_intermediate.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        const std::string work = top / "work";
        std::unique_ptr<Tmpfs> fs;
        if (c.mount_options != nullptr) {
            fs.reset(new Tmpfs(work, c.mount_options));
            SKIP_UNLESS_MOUNTED(*fs);
        } else {
            ASSERT_EQ(0, mkdir(work.c_str(), 0755));
        }
        ASSERT_TRUE(write_file(work + "/a.mp3", *c.packed));
        ASSERT_TRUE(write_file(work + "/b.mp3", *c.packed));
        if (c.users_pardim) {
            ASSERT_TRUE(write_file(work + "/pardim.tmp", Bytes(5, 'u')));
        }
        if (c.read_only) {
            ASSERT_TRUE(fs->make_read_only()) << strerror(errno);
        } else if (c.mount_options == nullptr) {
            ASSERT_EQ(0, mkdir((work + "/a.wav").c_str(), 0755));
            ASSERT_TRUE(write_file(work + "/a.wav/inside", Bytes(3, 'i')));
        }

        hxtest::Run r = run_halvex(work);
        ASSERT_FALSE(r.timed_out) << r.output;
        EXPECT_EQ(1, r.exit_code) << r.output;
        const std::string fatal = c.fatal;
        ASSERT_GE(r.output.size(), fatal.size()) << r.output;
        EXPECT_EQ(fatal, r.output.substr(r.output.size() - fatal.size())) << r.output;
        EXPECT_TRUE(contains(r.output, converting_line("a.mp3"))) << r.output;
        EXPECT_FALSE(contains(r.output, "Converting b.mp3")) << r.output;
        EXPECT_EQ(*c.packed, read_file(work + "/a.mp3"));
        EXPECT_EQ(*c.packed, read_file(work + "/b.mp3")) << "files after it are not touched";
        EXPECT_FALSE(exists(work + "/b.wav"));
        if (c.mount_options == nullptr) {
            EXPECT_EQ(Bytes(3, 'i'), read_file(work + "/a.wav/inside"));
        }
        EXPECT_EQ(0, intermediates_left(work));
        if (c.users_pardim) {
            EXPECT_EQ(Bytes(5, 'u'), read_file(work + "/pardim.tmp"));
        } else {
            EXPECT_FALSE(exists(work + "/pardim.tmp"));
        }
    }
}

/* A run that ends early, fatally or after too many errors, still deletes the sources it
 * restored before in the same folder, with files restored ahead and without; the file it ended
 * at keeps its source. */
TEST(FaultRun, ARunThatEndsEarlyStillDeletesTheSourcesItRestored)
{
    REQUIRE_FIXTURES();
    const Bytes damaged(fx.pcm.begin(), fx.pcm.begin() + (long)(fx.pcm.size() / 2));
    struct Case {
        const char *what;
        bool abort; /* else fatal: a directory in the way of b.wav */
        int exit_code;
        const char *last_line;
    };
    const Case cases[] = {
        {"fatal", false, 1, "\nERROR : Cannot create destination file.\n\n"},
        {"too many errors", true, 2, "\nABORT : Too many errors\n"},
    };
    for (const char *jobs : {"1", "4"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", HALVEX_JOBS=" + jobs);
            TempDir work;
            ASSERT_TRUE(write_file(work / "a0.mp3", fx.pcm));
            ASSERT_TRUE(write_file(work / "a1.mp3", fx.pcm));
            ASSERT_TRUE(write_file(work / "b.mp3", fx.pcm));
            if (c.abort) {
                for (int i = 0; i < 21; i++)
                    ASSERT_TRUE(
                        write_file(work / ("c" + std::to_string(100 + i) + ".mp3"), damaged));
            } else {
                ASSERT_EQ(0, mkdir((work / "b.wav").c_str(), 0755));
            }
            setenv("HALVEX_JOBS", jobs, 1);
            hxtest::Run r = run_halvex(work.path);
            unsetenv("HALVEX_JOBS");
            ASSERT_FALSE(r.timed_out) << r.output;
            EXPECT_EQ(c.exit_code, r.exit_code) << r.output;
            const std::string last = c.last_line;
            ASSERT_GE(r.output.size(), last.size()) << r.output;
            EXPECT_EQ(last, r.output.substr(r.output.size() - last.size())) << r.output;
            for (const char *restored : {"a0", "a1"}) {
                EXPECT_FALSE(exists(work / (std::string(restored) + ".mp3"))) << restored;
                EXPECT_EQ(fx.pcm_wav, read_file(work / (std::string(restored) + ".wav")).size());
            }
            EXPECT_EQ(c.abort, !exists(work / "b.mp3")) << "b.mp3 is restored before the abort";
            if (c.abort) {
                EXPECT_TRUE(exists(work / "c120.mp3"));
            }
        }
    }
}

/* Runs halvex in a fresh tree that make_tree fills, stops it once when its
 * output first shows stop_at, and lets meddle change the tree meanwhile. meddle
 * returns 0 when, from the output so far, it came too late; on a busy machine
 * that can happen, and the tree is then made afresh. */
bool run_with_meddling(std::unique_ptr<TempDir> *tree,
                       const std::function<void(const TempDir &)> &make_tree,
                       const std::string &stop_at,
                       const std::function<bool(const TempDir &, const std::string &)> &meddle,
                       hxtest::Run *outcome, const char *jobs = nullptr)
{
    bool in_time = false;
    for (int attempt = 0; attempt < 5 && !in_time; attempt++) {
        tree->reset(new TempDir);
        const TempDir &work = **tree;
        make_tree(work);
        RunOptions options;
        options.jobs = jobs;
        options.stop_at = stop_at;
        options.while_stopped = [&](const std::string &so_far) { in_time = meddle(work, so_far); };
        *outcome = run_halvex(work.path, options);
        if (outcome->timed_out)
            return false;
    }
    return in_time;
}

/* A source deleted after the scan listed it (another run restored it, say) is
 * skipped with a line saying so when its turn comes; nothing is counted and the
 * run goes on. */
TEST(FaultRun, ASourceThatVanishedAfterTheScanIsReported)
{
    REQUIRE_FIXTURES();
    std::unique_ptr<TempDir> tree;
    hxtest::Run r;
    /* The run is stopped while it restores a.mp3, before it turns to b.mp3. */
    bool in_time = run_with_meddling(
        &tree,
        [&](const TempDir &work) {
            write_file(work / "a.mp3", fx.long_pcm);
            write_file(work / "b.mp3", fx.pcm);
            write_file(work / "c.mp3", fx.pcm);
        },
        converting_line("a.mp3"),
        [](const TempDir &work, const std::string &so_far) {
            return !contains(so_far, "Converting b.mp3") && unlink((work / "b.mp3").c_str()) == 0;
        },
        &r);
    ASSERT_FALSE(r.timed_out) << r.output;
    ASSERT_TRUE(in_time) << "a.mp3 was always restored before the run could be stopped";
    const TempDir &work = *tree;
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_TRUE(contains(r.output, "# of files to convert : 3\n")) << r.output;
    const std::string reported = converting_line("b.mp3") +
                                 "\nSKIPPED : Source file no longer exists.\n" +
                                 converting_line("c.mp3");
    EXPECT_TRUE(contains(r.output, reported)) << r.output;
    EXPECT_FALSE(contains(r.output, "ERROR")) << r.output;
    EXPECT_FALSE(exists(work / "a.mp3"));
    EXPECT_FALSE(exists(work / "c.mp3"));
    EXPECT_FALSE(exists(work / "b.wav"));
    EXPECT_EQ(fx.pcm_wav, read_file(work / "c.wav").size());
}

/* A source cut short while it is mapped: the run that reads it gets SIGBUS and ends with the
 * abort line; a worker that gets it ends, and the run takes the file back and reports it cut
 * short, and goes on. Either way no half-written WAV is left. */
TEST(FaultRun, ASourceCutShortWhileItIsReadLeavesNoHalfWrittenWav)
{
    REQUIRE_FIXTURES();
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        std::unique_ptr<TempDir> tree;
        hxtest::Run r;
        /* The first percentages show that a.mp3 is mapped and its conversion under
         * way. */
        bool in_time = run_with_meddling(
            &tree,
            [&](const TempDir &work) {
                write_file(work / "a.mp3", fx.long_pcm);
                write_file(work / "b.mp3", fx.pcm);
            },
            "%",
            [](const TempDir &work, const std::string &so_far) {
                return !contains(so_far, "100.0%") && truncate((work / "a.mp3").c_str(), 5000) == 0;
            },
            &r, jobs);
        ASSERT_FALSE(r.timed_out) << r.output;
        ASSERT_TRUE(in_time) << "a.mp3 was always restored before the run could be stopped";
        const TempDir &work = *tree;
        EXPECT_FALSE(exists(work / "a.wav"));
        EXPECT_EQ(0, intermediates_left(work.path));
        EXPECT_EQ(5000u, read_file(work / "a.mp3").size()) << "what is left of the source stays";
        if (std::string(jobs) == "1") {
            EXPECT_EQ(128 + SIGBUS, r.exit_code) << r.output;
            const std::string notice = "\nABORT : A file being read was cut short\n";
            ASSERT_GE(r.output.size(), notice.size()) << r.output;
            EXPECT_EQ(notice, r.output.substr(r.output.size() - notice.size()));
            EXPECT_EQ(fx.pcm, read_file(work / "b.mp3"));
            EXPECT_FALSE(exists(work / "b.wav"));
        } else {
            EXPECT_EQ(0, r.exit_code) << r.output;
            EXPECT_TRUE(contains(r.output, "\nERROR : Skorv file is cut short.\n")) << r.output;
            EXPECT_FALSE(exists(work / "b.mp3"));
            EXPECT_TRUE(exists(work / "b.wav"));
        }
    }
}

/* A symbolic link at the destination path is replaced by the restored file;
 * whatever it pointed at is never written. */
TEST(FaultRun, ALinkAtTheDestinationIsReplacedNotWrittenThrough)
{
    REQUIRE_FIXTURES();
    TempDir top;
    const std::string work = top / "work";
    ASSERT_EQ(0, mkdir(work.c_str(), 0755));
    ASSERT_TRUE(write_file(top / "precious.txt", Bytes(10, 'p')));
    ASSERT_TRUE(write_file(work + "/a.mp3", fx.pcm));
    ASSERT_TRUE(write_file(work + "/b.mp3", fx.pcm));
    ASSERT_EQ(0, symlink("../precious.txt", (work + "/a.wav").c_str()));
    ASSERT_EQ(0, symlink("../nowhere.txt", (work + "/b.wav").c_str()));

    hxtest::Run r = run_halvex(work);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_FALSE(contains(r.output, "ERROR")) << r.output;
    EXPECT_EQ(Bytes(10, 'p'), read_file(top / "precious.txt"));
    EXPECT_FALSE(exists(top / "nowhere.txt"));
    for (const char *name : {"a", "b"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(0, lstat((work + "/" + name + ".wav").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(fx.pcm_wav, (size_t)st.st_size);
        EXPECT_FALSE(exists(work + "/" + name + ".mp3"));
    }
}

/* Things in the tree that are not files to restore: a FIFO and a socket named
 * like a SKORV file (opening them must not block), folder links that form
 * loops, and a codec module that someone put into the folder (the program loads
 * only the one beside itself). */
TEST(FaultRun, FifosSocketsLoopsAndAPlantedModuleAreLeftAlone)
{
    REQUIRE_FIXTURES();
    TempDir work;
    ASSERT_EQ(0, mkdir((work / "sub").c_str(), 0755));
    ASSERT_EQ(0, mkfifo((work / "x.mp3").c_str(), 0644));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string socket_path = work / "sub/y.mp3";
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(0, bind(sock, (struct sockaddr *)&address, sizeof address));
    ASSERT_EQ(0, symlink(".", (work / "loop").c_str()));
    ASSERT_EQ(0, symlink("..", (work / "sub/up").c_str()));
    ASSERT_EQ(0, symlink("ping", (work / "pong").c_str()));
    ASSERT_EQ(0, symlink("pong", (work / "ping").c_str()));
    const Bytes broken_module(4096, '\x7f');
    ASSERT_TRUE(write_file(work / "L3CODECP.ACM", broken_module));
    ASSERT_TRUE(write_file(work / "sub/song.mp3", fx.pcm));

    hxtest::Run r = run_halvex(work.path);
    close(sock);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_TRUE(contains(r.output, "# of files to convert : 1\n" + converting_line("sub/song.mp3")))
        << r.output;
    EXPECT_FALSE(contains(r.output, "ERROR")) << r.output;
    EXPECT_EQ(fx.pcm_wav, read_file(work / "sub/song.wav").size());
    EXPECT_FALSE(exists(work / "sub/song.mp3"));
    EXPECT_EQ(broken_module, read_file(work / "L3CODECP.ACM"));
    struct stat st;
    ASSERT_EQ(0, lstat((work / "x.mp3").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(0, lstat(socket_path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(exists(work / "x.wav"));
    EXPECT_FALSE(exists(work / "sub/y.wav"));
}

/* Names that a shell or a careless parser would trip over are restored beside
 * their sources. */
TEST(FaultRun, AwkwardNamesAreRestoredToTheirOwnWavNames)
{
    REQUIRE_FIXTURES();
    const std::vector<std::string> stems = {"with  two spaces",
                                            " leading blank",
                                            "line\nbreak",
                                            "caf\xe9 \xff\xfe",
                                            "-rf",
                                            "--help",
                                            "-",
                                            "back\\slash",
                                            "v1.2 final"};
    TempDir work;
    for (const std::string &stem : stems)
        ASSERT_TRUE(write_file(work / (stem + ".mp3"), fx.pcm)) << stem;

    hxtest::Run r = run_halvex(work.path);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_TRUE(contains(r.output, "# of files to convert : " + std::to_string(stems.size())))
        << r.output;
    EXPECT_FALSE(contains(r.output, "ERROR")) << r.output;
    for (const std::string &stem : stems) {
        SCOPED_TRACE(stem);
        EXPECT_FALSE(exists(work / (stem + ".mp3")));
        EXPECT_EQ(fx.pcm_wav, read_file(work / (stem + ".wav")).size());
    }
    EXPECT_EQ(stems.size(), hxtest::list_dir(work.path).size()) << "nothing else was made";
}

} // namespace
