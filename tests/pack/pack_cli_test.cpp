// The built halvex-pack on generated WAV files: the SKORV layout it writes, what it refuses,
// how it treats existing files, and whether the stream alone decodes to the right length in
// the reference decoders.
#include <gtest/gtest.h>

#include <math.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "needs.h"
#include "mpeg_audio.h"
#include "test_support.h"
#include "skorv_header.h"
#include "version.h"

using namespace hxtest;

namespace {

// One SKORV file taken apart. The numbers have no initial values, so they may be read only after
// ok has been checked; ok stays false when the file is too short, lacks the magic or ends inside
// its blocks.
struct Skorv {
    bool ok = false;
    uint32_t stream_byte_rate, lead_keep, tail_keep, target_length, header_length, trailer_stored;
    Bytes header, trailer, stream;
};

Skorv read_skorv(const std::string &path)
{
    Skorv s;
    Bytes b = read_file(path);
    // Size and magic are tested before the header is parsed, so that a short or foreign file is
    // never read as header fields.
    if (b.size() < PACKED_MIN_FILE_SIZE || !has_skorv_magic(b.data(), b.size()))
        return s;
    PackedHeaderFields f;
    read_packed_header(b.data(), &f);
    s.stream_byte_rate = f.stream_byte_rate;
    s.lead_keep = f.lead_keep;
    s.tail_keep = f.tail_keep;
    s.target_length = f.target_length;
    s.header_length = f.header_length;
    s.trailer_stored = f.trailer_length;
    // The marker for an absent trailer is not a length; it counts as zero bytes here, while
    // trailer_stored keeps the raw value for the tests to compare.
    uint32_t t = s.trailer_stored == TRAILER_ABSENT ? 0 : s.trailer_stored;
    size_t header_at = PACKED_HEADER_SIZE, trailer_at = header_at + s.header_length;
    // The trailer begins where the header block ends, so this one comparison covers both blocks
    // before the iterators below are formed.
    if ((uint64_t)trailer_at + t > b.size())
        return s;
    s.header.assign(b.begin() + header_at, b.begin() + trailer_at);
    s.trailer.assign(b.begin() + trailer_at, b.begin() + trailer_at + t);
    // The stream has no stored length here: it is whatever follows the trailer, up to the end of
    // the file.
    s.stream.assign(b.begin() + trailer_at + t, b.end());
    s.ok = true;
    return s;
}

/* Delay and padding from the tag frame's encoder extension; false when there is none. */
bool tag_delay_padding(const Bytes &s, uint32_t *delay, uint32_t *padding)
{
    MpegTag tag;
    // A tag frame without the encoder extension carries no delay or padding, so it counts as a
    // failure too, and the outputs are left as they were.
    if (!mpeg_read_tag(s.data(), s.size(), &tag) || !tag.has_lame)
        return false;
    *delay = tag.delay;
    *padding = tag.padding;
    return true;
}

// Builds a 16-bit WAV in a fixed chunk order: fmt, the before chunks, data, then the after chunks.
// The silent stretches are given in sample frames and lie within frames, so they do not lengthen
// the audio.
Bytes pcm16_wav(uint32_t rate, int channels, uint32_t frames, uint32_t lead_zero,
                uint32_t tail_zero, const std::vector<Bytes> &before,
                const std::vector<Bytes> &after)
{
    Bytes a = sine16(rate, channels, frames, lead_zero);
    // Frames become bytes here: 50 silent frames of stereo clear the last 50 * 2 * 2 = 200 bytes.
    // tail_zero must not exceed frames, or the range would start before the buffer.
    std::fill(a.end() - tail_zero * channels * 2, a.end(), 0);
    std::vector<Bytes> chunks = {chunk("fmt ", pcm_fmt((uint16_t)channels, rate, 16))};
    chunks.insert(chunks.end(), before.begin(), before.end());
    chunks.push_back(chunk("data", a));
    chunks.insert(chunks.end(), after.begin(), after.end());
    return riff(chunks);
}

// Runs the packer with dir as its working folder. Only the program's path is quoted; args goes to
// the shell as written, so callers can pass several options or an explicit empty argument, and
// must quote special characters themselves.
RunResult pack(const std::string &args, const std::string &dir)
{
    return run(shell_quote(packer()) + " " + args, dir);
}

/* The bytes of the original that a SKORV file keeps. */
void expect_blocks_kept(const Skorv &s, const Bytes &wav, uint32_t data_size)
{
    // A failed ASSERT leaves this helper but not the test that called it. Stopping here keeps the
    // unset fields and out-of-range iterators below from being used.
    ASSERT_TRUE(s.ok);
    ASSERT_GE(wav.size(), 8u + s.header_length + 4);
    // The header block starts at "WAVE", behind the 8 bytes of RIFF id and size. The RIFF size
    // itself is therefore not among the bytes compared.
    EXPECT_EQ(s.header, Bytes(wav.begin() + 8, wav.begin() + 8 + s.header_length));
    // Behind the header block come the 4-byte data size and the audio. With a 32-byte header block
    // and 88200 bytes of audio, the trailer starts at 8 + 32 + 4 + 88200 = 88244.
    size_t trailer_at = 8 + s.header_length + 4 + data_size;
    if (trailer_at == wav.size()) {
        // Nothing behind the audio must be recorded as the absent marker; a stored length of 0
        // would mean a trailer that is present and empty.
        EXPECT_EQ(s.trailer_stored, 0xFFFFFFFFu);
    } else {
        EXPECT_EQ(s.trailer_stored, wav.size() - trailer_at);
        EXPECT_EQ(s.trailer, Bytes(wav.begin() + trailer_at, wav.end()));
    }
}

} // namespace

TEST(PackCli, PcmLayoutFieldByField)
{
    TempDir t;
    Bytes list = list_info("pcm take");
    // Half a second of stereo with different silences at the two ends, 100 and 50 frames, so that
    // swapped keep fields would show up.
    Bytes wav = pcm16_wav(44100, 2, 22050, 100, 50, {}, {list});
    ASSERT_TRUE(write_file(t / "take.wav", wav));
    RunResult r = pack("take.wav", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("take.wav -> take.mp3"), std::string::npos) << r.out;
    // A single newline in the output shows that a packed file gets one line and no further notes.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

    Skorv s = read_skorv(t / "take.mp3");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.stream_byte_rate, 16000u); // 128 kbit/s
    EXPECT_EQ(s.lead_keep, 200u);          // 100 silent frames of two 16-bit values
    // The keeps count sample values rather than frames or bytes: 50 frames of two values make 100.
    EXPECT_EQ(s.tail_keep, 100u);
    EXPECT_EQ(s.target_length, 22050u * 4);  // the data size itself
    EXPECT_EQ(s.header_length, 4u + 24 + 4); // "WAVE", fmt chunk, "data"
    EXPECT_EQ(s.trailer_stored, list.size());
    expect_blocks_kept(s, wav, 22050 * 4);
    uint32_t delay, padding;
    EXPECT_TRUE(tag_delay_padding(s.stream, &delay, &padding));
    // The exact listing also proves that no temporary file stays behind and that the source is
    // kept without --rm.
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"take.mp3", "take.wav"}));
}

TEST(PackCli, NonPcmLayoutFieldByField)
{
    HX_NEED_TOOLS("sox");
    TempDir t;
    ASSERT_EQ(
        run("sox -r 22050 -c 2 -n -e a-law alaw.wav synth 0.5 sine 440 vol 0.5", t.path).status, 0);
    Bytes wav = read_file(t / "alaw.wav");
    ASSERT_GT(wav.size(), 60u);
    RunResult r = pack("alaw.wav", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    Skorv s = read_skorv(t / "alaw.mp3");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.stream_byte_rate,
              7000u); // 56 kbit/s: the lowest MPEG-2 rate whose frames carry the tag
    // The header block runs from "WAVE" to "data", with the A-law fmt chunk (18 bytes) and
    // sox's fact chunk.
    EXPECT_EQ(memcmp(s.header.data(), "WAVE", 4), 0);
    EXPECT_EQ(memcmp(s.header.data() + s.header.size() - 4, "data", 4), 0);
    EXPECT_EQ(le16(s.header, 12), 6);
    EXPECT_EQ(s.header_length, 4u + 26 + 12 + 4);
    uint32_t data_size = le32(wav, 8 + s.header_length);
    // target_length: the decoded PCM, 16-bit, two bytes for every A-law byte.
    EXPECT_EQ(s.target_length, data_size * 2);
    expect_blocks_kept(s, wav, data_size);
    uint32_t delay, padding;
    EXPECT_TRUE(tag_delay_padding(s.stream, &delay, &padding));
}

// A data chunk that is not a whole number of codec blocks cannot come back the same size; the
// file's line says so.
TEST(PackCli, NotesPartialCodecBlocks)
{
    HX_NEED_TOOLS("sox");
    TempDir t;
    // 17 GSM blocks are 1105 bytes; sox counts its pad byte into the data size.
    ASSERT_EQ(run("sox -r 8000 -c 1 -n -e gsm-full-rate g.wav synth 5200s sine 440", t.path).status,
              0);
    RunResult r = pack("g.wav", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(1106 bytes) is not a whole number of 65-byte blocks"), std::string::npos)
        << r.out;
}

// Odd data sizes, wrong RIFF sizes and chunks before and after the audio: the header block runs
// to the "data" id, the trailer block is every byte behind the audio (the pad byte too), and
// the trailer is stored as absent only when nothing follows.
TEST(PackCli, KeepsHeaderAndTrailerOfUnusualWavs)
{
    // The odd length matters: RIFF chunks are padded to even sizes, so 1001 bytes of audio bring
    // in the pad byte that most of the cases turn on.
    Bytes a8(1001);
    // 8-bit PCM is unsigned with its middle at 128, so the wave swings between about 68 and 188.
    for (size_t i = 0; i < a8.size(); i++)
        a8[i] = (uint8_t)(128 + 60 * sin(i * 0.07));
    Bytes fmt8 = chunk("fmt ", pcm_fmt(1, 8000, 8));
    Bytes fact;
    put32(fact, 1001);
    Bytes list = list_info("odd");
    // The size passed here does not match the chunks. The packer has to find the blocks from the
    // chunks and the end of the file instead.
    Bytes wrong_size = riff({fmt8, chunk("data", a8), list}, 12345);
    Bytes nopad = riff({fmt8, chunk("data", a8, false)});

    // The expected trailer size is worked out by hand for each layout. The "id3 " chunk counts 18
    // bytes, for example: 8 of id and size, 9 of content and 1 of padding. The "absent" case drops
    // one sample, so that 1000 bytes need no pad byte.
    struct Case {
        const char *name;
        Bytes wav;
        uint32_t trailer_stored;
    } cases[] = {
        {"absent", riff({fmt8, chunk("data", Bytes(a8.begin(), a8.end() - 1))}), 0xFFFFFFFFu},
        {"odd data without pad byte", nopad, 0xFFFFFFFFu},
        {"pad byte only", riff({fmt8, chunk("data", a8)}), 1},
        {"pad byte and list", riff({fmt8, chunk("data", a8), list}), 1 + (uint32_t)list.size()},
        {"chunks before and after",
         riff({fmt8, chunk("fact", fact), list_info("before"), chunk("data", a8), list,
               chunk("id3 ", Bytes(9, 'x'))}),
         (uint32_t)(1 + list.size() + 18)},
        {"wrong riff size", wrong_size, 1 + (uint32_t)list.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        ASSERT_TRUE(write_file(t / "x.wav", c.wav));
        RunResult r = pack("x.wav", t.path);
        ASSERT_EQ(r.status, 0) << r.err;
        Skorv s = read_skorv(t / "x.mp3");
        ASSERT_TRUE(s.ok);
        // The header block ends with the "data" id, so its length leads to the data size whatever
        // chunks stand before the audio.
        uint32_t d = le32(c.wav, 8 + s.header_length);
        EXPECT_EQ(s.trailer_stored, c.trailer_stored);
        // The length is recorded as it is, 1001 included, and is not rounded up to count the pad
        // byte.
        EXPECT_EQ(s.target_length, d);
        EXPECT_EQ(s.stream_byte_rate, 3000u); // 8 kHz mono: 24 kbit/s
        expect_blocks_kept(s, c.wav, d);
    }
}

// The stream alone, cut out of the SKORV file, decodes in the reference decoders to exactly the
// original's sample count once the tag's delay and padding are taken off.
TEST(PackCli, StreamDecodesToTheOriginalLength)
{
    HX_NEED_TOOLS("ffmpeg", "mpg123");
    struct Case {
        uint32_t rate;
        int channels;
        uint32_t frames;
        const char *bitrate;
    } cases[] = {
        {44100, 2, 30000, ""}, {48000, 1, 24001, "-b 96"},  {22050, 1, 11025, ""},
        {8000, 2, 4321, ""},   {32000, 2, 16000, "-b 320"}, {24000, 1, 12000, ""},
        {11025, 2, 5000, ""},  {16000, 1, 8000, ""},        {12000, 2, 6000, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        TempDir t;
        ASSERT_TRUE(write_file(t / "s.wav", pcm16_wav(c.rate, c.channels, c.frames, 0, 0, {}, {})));
        RunResult r = pack(std::string(c.bitrate) + " s.wav", t.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("no encoder-delay tag"), std::string::npos) << r.out;
        Skorv s = read_skorv(t / "s.mp3");
        ASSERT_TRUE(s.ok);
        ASSERT_TRUE(write_file(t / "stream.mp3", s.stream));
        uint32_t delay = 0, padding = 0;
        ASSERT_TRUE(tag_delay_padding(s.stream, &delay, &padding));

        size_t frame_bytes = 2 * (size_t)c.channels;
        RunResult f =
            run("ffmpeg -v error -i stream.mp3 -f s16le -acodec pcm_s16le raw.ff", t.path);
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(read_file(t / "raw.ff").size(), c.frames * frame_bytes);
        RunResult m = run("mpg123 -q -s stream.mp3 > raw.m", t.path);
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(read_file(t / "raw.m").size(), c.frames * frame_bytes);
        RunResult n = run("mpg123 -q --no-gapless -s stream.mp3 > raw.n", t.path);
        ASSERT_EQ(n.status, 0) << n.err;
        EXPECT_EQ(read_file(t / "raw.n").size() / frame_bytes - delay - padding, c.frames);
    }
}

TEST(PackCli, RefusesAndLeavesNothingBehind)
{
    Bytes fmt = chunk("fmt ", pcm_fmt(2, 44100, 16));
    Bytes data = chunk("data", sine16(44100, 2, 1000));
    Bytes three = pcm_fmt(3, 44100, 16);
    Bytes odd_rate = pcm_fmt(2, 44000, 16);
    struct Case {
        const char *name;
        Bytes wav;
        const char *options;
        const char *message;
    } cases[] = {
        {"not riff", Bytes(100, 'x'), "", "not a WAV file"},
        {"no data chunk", riff({fmt, list_info("x")}), "", "no data chunk"},
        {"three channels", riff({chunk("fmt ", three), data}), "",
         "3 channels: MPEG Layer-3 carries at most two"},
        {"sample rate", riff({chunk("fmt ", odd_rate), data}), "", "sample rate 44000 Hz"},
        {"fmt not first", riff({list_info("x"), fmt, data}), "", "not 'fmt '"},
        {"bit rate of another MPEG version", riff({fmt, data}), "-b 8",
         "8 kbit/s is not a bit rate of MPEG-1 Layer-3 at 44100 Hz"},
        {"odd 16-bit data before a trailer",
         riff({fmt, chunk("data", Bytes(1001, 1)), list_info("x")}), "",
         "the data size (1001 bytes) of 16-bit PCM is not a whole number of 2-byte units, "
         "followed by more chunks: halvex would restore the audio 1 byte longer"},
        {"24-bit data of part of a sample before a trailer",
         riff(
             {chunk("fmt ", pcm_fmt(1, 44100, 24)), chunk("data", Bytes(3004, 1)), list_info("x")}),
         "", "would restore the audio 2 bytes longer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        ASSERT_TRUE(write_file(t / "bad.wav", c.wav));
        RunResult r = pack(std::string(c.options) + " bad.wav", t.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("bad.wav: error: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(list_dir(t.path), std::vector<std::string>{"bad.wav"});
        EXPECT_EQ(read_file(t / "bad.wav"), c.wav);
    }
}

TEST(PackCli, ExistingOutputForceAndRemove)
{
    TempDir t;
    Bytes wav = pcm16_wav(44100, 1, 4410, 0, 0, {}, {});
    ASSERT_TRUE(write_file(t / "a.wav", wav));
    Bytes foreign(5000, 0x5A);
    ASSERT_TRUE(write_file(t / "a.mp3", foreign));

    RunResult r = pack("a.wav", t.path); // a real MP3 (or anything else) is not overwritten
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a.mp3 exists and is not a SKORV file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / "a.mp3"), foreign);
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"a.mp3", "a.wav"}));

    r = pack("--force a.wav", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Kept to show that the later run at another bit rate really replaces the file.
    Bytes first = read_file(t / "a.mp3");
    ASSERT_TRUE(read_skorv(t / "a.mp3").ok);

    r = pack("-b 32 a.wav", t.path); // a SKORV file is replaced without --force
    ASSERT_EQ(r.status, 0) << r.err;
    // 32 kbit/s is 4000 bytes per second; the value proves that the new option reached the
    // replaced file.
    EXPECT_EQ(read_skorv(t / "a.mp3").stream_byte_rate, 4000u);
    EXPECT_NE(read_file(t / "a.mp3"), first);
    EXPECT_TRUE(exists(t / "a.wav"));

    // Two inputs of one run that map to the same output: the second is refused, so that the
    // first one's audio survives (its WAV is gone with --rm).
    ASSERT_TRUE(write_file(t / "a.WAV", pcm16_wav(44100, 2, 4410, 0, 0, {}, {})));
    // The two names differ only in case, so this part needs a case-sensitive file system. Both map
    // to a.mp3, and the inputs are handled in the order given.
    r = pack("--rm a.wav a.WAV", t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a.WAV: error: a.mp3 was already written from another file"),
              std::string::npos)
        << r.err;
    // The refused input must survive --rm: the packer deletes a source only after packing it.
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"a.WAV", "a.mp3"}));
    // The mono input has 4410 * 2 = 8820 bytes of audio and the stereo one 17640, so the length
    // tells whose audio the output holds.
    EXPECT_EQ(read_skorv(t / "a.mp3").target_length, 4410u * 2);
    ASSERT_TRUE(write_file(t / "a.wav", wav));
    // Without this the refused file would still be in the folder and spoil the final listing.
    unlink((t / "a.WAV").c_str());

    r = pack("--rm -q a.wav", t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_dir(t.path), std::vector<std::string>{"a.mp3"});
}

// Stopped by a signal, the packer leaves either the complete SKORV file or nothing: never a
// partial FILE.mp3, never its temporary file.
TEST(PackCli, InterruptedLeavesNoPartialOutput)
{
    TempDir t;
    ASSERT_TRUE(write_file(t / "long.wav", pcm16_wav(48000, 2, 48000 * 40, 0, 0, {}, {})));
    // Signalled while it writes its output: once it holds a file of the folder open other than
    // its input (its unnamed output file, which the folder does not list yet).
    hxtest::Run r = start_program({packer(), "long.wav"}, t.path);
    ASSERT_GT(r.pid, 0);
    auto writing = [&] {
        std::error_code ec;
        const std::string fds = "/proc/" + std::to_string(r.pid) + "/fd";
        for (const auto &fd : std::filesystem::directory_iterator(fds, ec)) {
            std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (target.compare(0, t.path.size() + 1, t.path + "/") == 0 && target != t / "long.wav")
                return true;
        }
        return false;
    };
    const time_t deadline = time(nullptr) + 60;
    while (!writing() && time(nullptr) <= deadline)
        sched_yield();
    kill(r.pid, SIGSTOP);
    kill(r.pid, SIGTERM);
    kill(r.pid, SIGCONT);
    finish(&r);
    std::vector<std::string> left = list_dir(t.path);
    if (left.size() == 2) { // it finished first
        EXPECT_EQ(left, (std::vector<std::string>{"long.mp3", "long.wav"}));
        EXPECT_TRUE(read_skorv(t / "long.mp3").ok);
    } else {
        EXPECT_EQ(left, std::vector<std::string>{"long.wav"});
        EXPECT_EQ(r.exit_code, 143); // ended by SIGTERM
    }
}

TEST(PackCli, FoldersAndOneLinePerFile)
{
    TempDir t;
    ASSERT_EQ(system(("mkdir -p " + t / "d/sub/deeper").c_str()), 0);
    Bytes wav = pcm16_wav(22050, 1, 2205, 0, 0, {}, {});
    for (const char *n : {"d/one.wav", "d/TWO.WAV", "d/sub/three.wav", "d/sub/deeper/four.wav"})
        ASSERT_TRUE(write_file(t / n, wav));
    ASSERT_TRUE(write_file(t / "d/notes.txt", Bytes(10, 'n')));
    // The broken file lies in the subfolder, so the first run, which does not descend, can still
    // succeed.
    ASSERT_TRUE(write_file(t / "d/sub/broken.wav", Bytes(10, 'b')));

    RunResult r = pack("d", t.path); // the folder's own WAVs only
    EXPECT_EQ(r.status, 0) << r.err;
    // The two lines are for one.wav and TWO.WAV: the extension is matched in either case, and
    // notes.txt is passed over without a word.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_TRUE(exists(t / "d/one.mp3"));
    EXPECT_TRUE(exists(t / "d/TWO.mp3"));
    EXPECT_FALSE(exists(t / "d/sub/three.mp3"));

    r = pack("-r d/", t.path);
    EXPECT_EQ(r.status, 1); // broken.wav fails, the others are packed
    // The four lines include one.wav and TWO.WAV again, whose outputs of the first run are SKORV
    // files and so are replaced without --force. The broken file is reported on standard error and
    // adds no line here.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    EXPECT_NE(r.err.find("d/sub/broken.wav: error: not a WAV file"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(t / "d/sub/three.mp3"));
    EXPECT_TRUE(exists(t / "d/sub/deeper/four.mp3"));
    EXPECT_FALSE(exists(t / "d/sub/broken.mp3"));
    EXPECT_FALSE(exists(t / "d/notes.mp3"));
}

TEST(PackCli, Info)
{
    TempDir t;
    Bytes list = list_info("info");
    ASSERT_TRUE(write_file(t / "i.wav", pcm16_wav(48000, 2, 4800, 10, 0, {}, {list})));
    ASSERT_EQ(pack("i.wav", t.path).status, 0);
    ASSERT_TRUE(write_file(t / "plain.mp3", Bytes(300, 0xFF)));

    RunResult r = pack("--info i.mp3", t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *s : {"i.mp3: SKORV file", "stream_byte_rate  16000 (128 kbit/s)",
                          "lead_keep         20", "tail_keep         0", "target_length     19200",
                          "header_length     32", "PCM, 48000 Hz, 16 bit, stereo",
                          "MPEG-1 Layer-3, 128 kbit/s", "tag frame         \"Info\""})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_NE(r.out.find("trailer_length    " + std::to_string(list.size())), std::string::npos);

    Bytes cut = read_file(t / "i.mp3");
    cut.resize(30 + 20); // the header block runs past the end
    ASSERT_TRUE(write_file(t / "cut.mp3", cut));
    r = pack("--info cut.mp3", t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cut.mp3: a broken SKORV file"), std::string::npos) << r.out;

    r = pack("--info plain.mp3 i.wav", t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("plain.mp3: not a SKORV file"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("i.wav: not a SKORV file"), std::string::npos) << r.out;
}

// Help and version print and touch nothing; usage errors (exit 2) come before any file is
// touched; options follow the getopt_long conventions.
TEST(PackCli, CommandLine)
{
    TempDir t;
    ASSERT_EQ(system(("mkdir -p " + t / "d/sub").c_str()), 0);
    Bytes wav = pcm16_wav(44100, 1, 4410, 0, 0, {}, {});
    for (const char *n : {"x.wav", "-x.wav", "d/sub/y.wav"})
        ASSERT_TRUE(write_file(t / n, wav));
    const std::vector<std::string> before = {"-x.wav", "d", "x.wav"};

    RunResult r = pack("--help", t.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: halvex-pack [OPTION]... FILE.wav|FOLDER...\n"
                          "  or:  halvex-pack --info FILE.mp3...\n",
                          0),
              0u)
        << r.out;
    for (const char *s : {"\n  -b, --bitrate=KBPS  ", "\n  -r, --recursive  ", "\n  -f, --force  ",
                          "\n      --rm  ", "\n  -q, --quiet  ", "\n      --info  ",
                          "\n  -h, --help          show this help and exit\n",
                          "\n  -V, --version       show the version and exit\n",
                          "\nExit status: 0 ", "\nSee halvex-pack(1).\n"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 80u) << r.out.substr(at, nl - at);
    const std::string version =
        "halvex-pack " HALVEX_VERSION "\nCopyright (c) 2026 The Halvex developers\n"
        "License: MIT\n";
    for (const char *v : {"-V", "--version", "-qV x.wav"}) {
        r = pack(v, t.path);
        EXPECT_EQ(r.status, 0) << v;
        EXPECT_EQ(r.out, version) << v;
    }
    EXPECT_EQ(pack("-h x.wav", t.path).status, 0);
    for (const char *bad : {"", "--bogus x.wav", "-z x.wav", "x.wav -b", "-b 0 x.wav",
                            "--bitrate=abc x.wav", "-b '' x.wav", "--rm=1 x.wav"}) {
        r = pack(bad, t.path);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("halvex-pack: "), std::string::npos) << bad << r.err;
        EXPECT_NE(r.err.find("Try 'halvex-pack --help'."), std::string::npos) << bad << r.err;
    }
    EXPECT_EQ(list_dir(t.path), before);

    r = pack("-qr -b96 d", t.path); // bundled short options, an attached value
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_skorv(t / "d/sub/y.mp3").stream_byte_rate, 12000u);
    r = pack("--bitrate=64 --quiet -- -x.wav x.wav", t.path); // "--" ends the options
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_skorv(t / "-x.mp3").stream_byte_rate, 8000u);
    r = pack("x.wav --bitrate 80 --rm", t.path); // options after the files count too
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_skorv(t / "x.mp3").stream_byte_rate, 10000u);
    EXPECT_FALSE(exists(t / "x.wav"));
}

// --rm keeps a WAV that halvex would not give back byte for byte, and says so: sox counts a pad
// byte inside a GSM data chunk (not a whole number of 65-byte blocks), which the restore, of
// whole blocks only, is one byte short of; an odd data size with its pad byte behind it comes
// back with a RIFF size one larger (the restore counts the pad byte it does not write); PCM
// audio that ends in part of a sample comes back completed to a whole one. Restored with -k,
// the WAV indeed differs; a WAV that comes back whole goes.
TEST(PackCli, RemoveKeepsAWavThatWouldNotComeBackByteForByte)
{
    HX_NEED_TOOLS("sox");
    struct Case {
        const char *make; /* a command that makes b.wav, or NULL for wav */
        Bytes wav;
        const char *note;
    };
    for (const Case &c : {
             Case{"sox -n -r 8000 -c 1 -e gsm-full-rate b.wav synth 1 sine 300",
                  {},
                  "not a whole number of 65-byte blocks"},
             Case{"sox -D -n -r 8000 -c 1 -b 8 b.wav synth 1001s sine 300",
                  {},
                  "odd data size followed by more bytes"},
             Case{"sox -D -n -r 8000 -c 1 -e a-law b.wav synth 1001s sine 300",
                  {},
                  "odd data size followed by more bytes"},
             Case{"sox -D -n -r 8000 -c 1 -b 24 b.wav synth 1001s sine 300",
                  {},
                  "odd data size followed by more bytes"},
             Case{NULL,
                  riff({chunk("fmt ", pcm_fmt(1, 44100, 24)),
                        chunk("data", sine16(44100, 1, 1502))}),
                  "the data size (3004 bytes) is not a whole number of 3-byte units: halvex "
                  "restores it 2 bytes longer"},
         }) {
        TempDir t;
        if (c.make) {
            RunResult made = run(c.make, t.path);
            ASSERT_EQ(made.status, 0) << made.err;
        } else {
            ASSERT_TRUE(write_file(t / "b.wav", c.wav));
        }
        Bytes original = read_file(t / "b.wav");
        SCOPED_TRACE(c.note);
        RunResult r = pack("--rm b.wav", t.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("; the WAV is kept, since halvex would not restore it byte for byte"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(t / "b.wav"), original);
        ASSERT_TRUE(exists(t / "b.mp3"));
        mkdir((t / "again").c_str(), 0755);
        ASSERT_EQ(rename((t / "b.mp3").c_str(), (t / "again/b.mp3").c_str()), 0);
        r = run(shell_quote(restorer()) + " -q -k", t / "again");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(read_file(t / "again/b.wav"), original);
    }

    TempDir t;
    RunResult r;
    ASSERT_TRUE(write_file(t / "whole.wav", pcm16_wav(44100, 2, 4410, 0, 0, {}, {})));
    r = pack("--rm whole.wav", t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(t / "whole.wav"));
    EXPECT_TRUE(exists(t / "whole.mp3"));
}

// Several files packed at once by workers give the same files, the same lines in the same order
// and the same exit status as one after the other: a long file first that the short ones
// overtake, a file that is not a WAV, two WAVs that would make one output, --rm.
TEST(PackCli, SeveralAtOnceAsOneAfterTheOther)
{
    struct Outcome {
        RunResult r;
        std::map<std::string, Bytes> tree;
    };
    auto pack_tree = [](const char *jobs) {
        TempDir t;
        EXPECT_EQ(system(("mkdir -p " + t / "d/sub").c_str()), 0);
        write_file(t / "d/a-long.wav", pcm16_wav(44100, 2, 44100 * 4, 0, 0, {}, {}));
        for (int i = 0; i < 9; i++)
            write_file(t / ("d/sub/s" + std::to_string(i) + ".wav"),
                       pcm16_wav(22050, 1 + i % 2, 2205 * (1 + i), 0, 0, {}, {}));
        write_file(t / "d/b.WAV", pcm16_wav(8000, 1, 800, 0, 0, {}, {}));
        write_file(t / "d/b.wav", pcm16_wav(8000, 1, 1600, 0, 0, {}, {}));
        write_file(t / "d/c-broken.wav", Bytes(10, 'b'));
        write_file(t / "d/sub/t.wav", pcm16_wav(8000, 1, 400, 0, 0, {}, {}));
        Outcome o;
        o.r = run("HALVEX_JOBS=" + std::string(jobs) + " " + shell_quote(packer()) +
                      " -r --rm d d/b.wav",
                  t.path);
        o.tree = files_below(t / "d");
        return o;
    };
    Outcome one = pack_tree("1");
    EXPECT_EQ(one.r.status, 1);
    EXPECT_NE(one.r.err.find("b.wav: error: d/b.mp3 was already written"), std::string::npos)
        << one.r.err;
    EXPECT_NE(one.r.err.find("d/c-broken.wav: error: not a WAV file"), std::string::npos)
        << one.r.err;
    EXPECT_EQ(std::count(one.r.out.begin(), one.r.out.end(), '\n'), 12) << one.r.out;
    for (const char *jobs : {"2", "4", "16"}) {
        SCOPED_TRACE(std::string("HALVEX_JOBS=") + jobs);
        Outcome many = pack_tree(jobs);
        EXPECT_EQ(many.r.status, one.r.status);
        EXPECT_EQ(many.r.out, one.r.out);
        EXPECT_EQ(many.r.err, one.r.err);
        EXPECT_TRUE(many.tree == one.tree);
    }
    // A count out of range is wrong usage, before any file is touched.
    for (const char *jobs : {"0", "257", "x"}) {
        SCOPED_TRACE(std::string("HALVEX_JOBS=") + jobs);
        Outcome bad = pack_tree(jobs);
        EXPECT_EQ(bad.r.status, 2);
        EXPECT_EQ(bad.r.err, "halvex-pack: HALVEX_JOBS must be a whole number from 1 to 256\n"
                             "Try 'halvex-pack --help'.\n");
        EXPECT_EQ(bad.tree.count("a-long.mp3"), 0u);
        EXPECT_EQ(bad.tree.count("a-long.wav"), 1u);
    }
}

// One file named several ways is packed once and its repeats say nothing, one after the other
// and at once alike, also with --rm (the file is gone when its repeat comes); two files that
// make one output are still refused. Each row: arguments, exit status, lines on standard
// output, standard error, what is left in the folder.
TEST(PackCli, OneFileNamedSeveralWaysIsPackedOnce)
{
    struct Case {
        const char *args;
        int status;
        int out_lines;
        const char *err;
        std::vector<std::string> left;
    };
    const std::vector<std::string> all = {"a.mp3", "a.wav", "d", "d/b.mp3", "d/b.wav", "dl"};
    const Case cases[] = {
        {"a.wav a.wav ./a.wav", 0, 1, "", {"a.mp3", "a.wav", "d", "d/b.wav", "dl"}},
        {"-q a.wav a.wav ./a.wav", 0, 0, "", {"a.mp3", "a.wav", "d", "d/b.wav", "dl"}},
        {"--rm a.wav ./a.wav d/../a.wav", 0, 1, "", {"a.mp3", "d", "d/b.wav", "dl"}},
        {"d/b.wav d ./d/ dl a.wav", 0, 2, "", all},
        {"--rm -r . d/b.wav ./dl/b.wav", 0, 2, "", {"a.mp3", "d", "d/b.mp3", "dl"}},
        {"a.wav a.WAV ./a.wav a.WAV",
         1,
         1,
         "a.WAV: error: a.mp3 was already written from another file in this run\n",
         {"a.WAV", "a.mp3", "a.wav", "d", "d/b.wav", "dl"}},
    };
    for (const Case &c : cases) {
        RunResult first;
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.args) + ", HALVEX_JOBS=" + jobs);
            TempDir t;
            ASSERT_EQ(mkdir((t / "d").c_str(), 0777), 0);
            ASSERT_EQ(symlink("d", (t / "dl").c_str()), 0);
            ASSERT_TRUE(write_file(t / "a.wav", pcm16_wav(8000, 1, 800, 0, 0, {}, {})));
            ASSERT_TRUE(write_file(t / "d/b.wav", pcm16_wav(8000, 2, 800, 0, 0, {}, {})));
            if (strstr(c.args, "a.WAV")) {
                ASSERT_TRUE(write_file(t / "a.WAV", pcm16_wav(8000, 2, 400, 0, 0, {}, {})));
            }
            RunResult r =
                run("HALVEX_JOBS=" + std::string(jobs) + " " + shell_quote(packer()) + " " + c.args,
                    t.path);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.out_lines) << r.out;
            EXPECT_EQ(r.err, c.err);
            std::vector<std::string> left;
            for (const auto &e : std::filesystem::recursive_directory_iterator(
                     t.path, std::filesystem::directory_options::none))
                left.push_back(e.path().string().substr(t.path.size() + 1));
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, c.left);
            if (strstr(c.args, "a.WAV")) {
                EXPECT_EQ(read_skorv(t / "a.mp3").target_length, 800u * 2);
            }
            if (jobs[0] == '1') {
                first = r;
            } else {
                EXPECT_EQ(r.out, first.out);
            }
        }
    }
}
