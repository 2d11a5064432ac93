/* Whole-program runs on packed files whose stream another packer's encoder made (no tag frame
 * that records the delays, other encoders, every MPEG version), and on streams that were changed
 * after they were made. The first come back at lag 0 with the original's length and framing;
 * the others fail with an ERROR line and keep their source; and the console is the same for
 * every number of decoders, workers and threads. */
#include <gtest/gtest.h>

#include <random>

#include "audio_oracle.h"
#include "mpeg_audio.h"
#include "needs.h"
#include "skorv_header.h"
#include "test_support.h"

using namespace hxtest;

namespace {

struct Restored {
    int status;
    std::string console;
    bool source_kept;
    Bytes wav;
};

Restored restore(const Bytes &file, const std::string &options = "")
{
    TempDir work;
    write_file(work / "song.mp3", file);
    RunResult r = run(shell_quote(restorer()) + " " + options, work.path);
    return {r.status, r.out, exists(work / "song.mp3"), read_file(work / "song.wav")};
}

Bytes joined(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    append(out, b);
    return out;
}

/* The stream with the frames [from, to) (by index) taken out. */
Bytes without_frames(const Bytes &s, const std::vector<size_t> &f, size_t from, size_t to)
{
    Bytes out(s.begin(), s.begin() + f[from]);
    out.insert(out.end(), s.begin() + f[to], s.end());
    return out;
}

/* Zeroes what follows the Xing fields of the stream's first frame: the encoder's extension with
 * its delays, as encoders that write a tag without them leave it. */
void strip_tag_extension(Bytes *s)
{
    MpegHeader h;
    ASSERT_TRUE(mpeg_parse_layer3_frame(s->data(), s->size(), &h));
    uint32_t at = mpeg_xing_offset(s->data(), h.size, &h);
    ASSERT_NE(at, 0u);
    uint32_t flags = (uint32_t)(*s)[at + 4] << 24 | (uint32_t)(*s)[at + 5] << 16 |
                     (uint32_t)(*s)[at + 6] << 8 | (*s)[at + 7];
    uint32_t from = at + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) +
                    (flags & 8 ? 4 : 0);
    memset(s->data() + from, 0, h.size - from);
}

/* The lag of test against ref (in sample frames, positive: test is late), found over a window
 * from the middle of the first channel; normalised so that quiet stretches count alike. */
int lag_of(const std::vector<int16_t> &ref, const std::vector<int16_t> &test, unsigned channels)
{
    const long long window = 8192, max_lag = 2500;
    long long frames = (long long)(ref.size() / channels);
    long long from = frames / 2 - window / 2;
    if (from < max_lag)
        from = max_lag;
    long long best_lag = 0;
    double best = -1e300;
    for (long long lag = -max_lag; lag <= max_lag; lag++) {
        double c = 0;
        for (long long i = from; i < from + window && i < frames; i++) {
            long long j = i + lag;
            if (j < 0 || j >= (long long)(test.size() / channels))
                continue;
            c += (double)ref[i * channels] * test[j * channels];
        }
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    return (int)best_lag;
}

class ForeignStreams : public ::testing::Test {
protected:
    TempDir dir;

    void SetUp() override { HX_NEED_TOOLS("lame", "sox", "ffmpeg"); }

    /* Runs a shell command in the folder; the named file it makes. */
    Bytes made(const std::string &cmd, const std::string &name)
    {
        RunResult r = run(cmd, dir.path);
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
        return read_file(dir / name);
    }

    /* A WAV of noise and tones (so that the lag is unambiguous), seconds long at rate, behind
     * lead_silence seconds of digital silence (no dither). */
    void make_wav(const std::string &name, unsigned rate, int channels, double seconds,
                  double lead_silence = 0)
    {
        std::string cmd = "sox -D -R -q -n -r " + std::to_string(rate) + " -c " +
                          std::to_string(channels) + " -b 16 " + name + " synth " +
                          std::to_string(seconds) + " pinknoise sine 300 vol 0.4";
        if (lead_silence > 0)
            cmd += " pad " + std::to_string(lead_silence) + " 0";
        made(cmd, name);
    }

    /* The WAV's own packed file, to take the part in front of the stream from. */
    Bytes packed(const std::string &wav)
    {
        std::string stem = wav.substr(0, wav.size() - 4);
        made("cp " + wav + " p_" + wav + " && " + shell_quote(packer()) + " -q p_" + wav,
             "p_" + stem + ".mp3");
        return read_file(dir / ("p_" + stem + ".mp3"));
    }
};

// Streams of other encoders, without a tag frame that records the delays, come back in place:
// lag 0, the original's length and framing, and the source deleted.
TEST_F(ForeignStreams, UntaggedStreamsComeBackInPlace)
{
    struct Case {
        const char *name;
        unsigned rate;
        double seconds, lead_silence;
        std::string encode; // from in.wav to t.mp3
        uint32_t id3;       // bytes of an ID3v2 tag put in front
        bool strip;         // the encoder's extension of its tag frame is zeroed
    } cases[] = {
        {"lame -t CBR, MPEG-1, several passes", 44100, 8, 0, "lame --quiet -t -b 128 in.wav t.mp3",
         0, false},
        {"lame -t CBR, MPEG-1, one pass", 44100, 2, 0, "lame --quiet -t -b 128 in.wav t.mp3", 0,
         false},
        {"lame -t VBR, MPEG-1", 44100, 6, 0, "lame --quiet -t -V 2 in.wav t.mp3", 0, false},
        {"lame -t CBR, MPEG-2", 22050, 5, 0, "lame --quiet -t -b 64 in.wav t.mp3", 0, false},
        {"lame -t VBR, MPEG-2", 22050, 5, 0, "lame --quiet -t -V 5 in.wav t.mp3", 0, false},
        {"lame -t CBR, MPEG-2.5", 8000, 4, 0, "lame --quiet -t -b 24 in.wav t.mp3", 0, false},
        {"lame -t VBR, MPEG-2.5", 11025, 4, 0, "lame --quiet -t -V 6 in.wav t.mp3", 0, false},
        {"ffmpeg -write_xing 0", 44100, 5, 0,
         "ffmpeg -v error -y -i in.wav -c:a libmp3lame -b:a 160k -write_xing 0 t.mp3", 0, false},
        {"sox", 44100, 5, 0, "sox in.wav -C 128 t.mp3", 0, false},
        {"behind a 200 KB ID3v2 tag", 44100, 5, 0, "lame --quiet -t -b 128 in.wav t.mp3", 200000,
         false},
        {"a Xing tag without the encoder's extension", 44100, 5, 0,
         "lame --quiet -V 2 in.wav t.mp3", 0, true},
        {"a WAV beginning with silence", 44100, 4, 0.5, "lame --quiet -t -b 128 in.wav t.mp3", 0,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_wav("in.wav", c.rate, 2, c.seconds, c.lead_silence);
        Bytes original = read_file(dir / "in.wav");
        Bytes front, own;
        own = packed_stream(packed("in.wav"), &front);
        Bytes stream = joined(id3v2_tag(c.id3, 5), made(c.encode, "t.mp3"));
        if (c.strip)
            strip_tag_extension(&stream);
        MpegTag tag;
        ASSERT_FALSE(mpeg_read_tag(stream.data(), stream.size(), &tag) && tag.has_lame);
        Restored r = restore(joined(front, stream));
        ASSERT_FALSE(r.source_kept) << r.console;
        ASSERT_EQ(r.wav.size(), original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + 44, r.wav.begin()));
        std::vector<int16_t> want, got;
        ASSERT_TRUE(audio_oracle::read_pcm16_wav(original, &want));
        ASSERT_TRUE(audio_oracle::read_pcm16_wav(r.wav, &got));
        EXPECT_EQ(lag_of(want, got, 2), 0);
    }
    // The packer's own stream at a bit rate whose frames have no room for the tag.
    make_wav("low.wav", 8000, 2, 6);
    Bytes original = read_file(dir / "low.wav");
    made("cp low.wav p_low.wav && " + shell_quote(packer()) + " -q -b 8 p_low.wav", "p_low.mp3");
    Restored r = restore(read_file(dir / "p_low.mp3"));
    ASSERT_FALSE(r.source_kept) << r.console;
    ASSERT_EQ(r.wav.size(), original.size());
    std::vector<int16_t> want, got;
    ASSERT_TRUE(audio_oracle::read_pcm16_wav(original, &want));
    ASSERT_TRUE(audio_oracle::read_pcm16_wav(r.wav, &got));
    EXPECT_EQ(lag_of(want, got, 2), 0);
}

// A stream whose encoder leaves no name is aligned by the least delay of any encoder, so no sound
// is cut; --encoder-delay names its encoder's delay, and halvex -n shows the delay assumed.
TEST_F(ForeignStreams, TheEncoderDelayOfUntaggedStreamsCanBeNamed)
{
    make_wav("in.wav", 44100, 2, 5);
    Bytes original = read_file(dir / "in.wav");
    Bytes front, own;
    own = packed_stream(packed("in.wav"), &front);
    Bytes stream = made("lame --quiet -t -b 128 in.wav t.mp3", "t.mp3");
    // The name stands in ancillary bytes, which decoding does not read.
    for (size_t i = 0; i + 4 <= stream.size(); i++)
        if (memcmp(&stream[i], "LAME", 4) == 0)
            memcpy(&stream[i], "XXXX", 4);
    Bytes file = joined(front, stream);
    std::vector<int16_t> want;
    ASSERT_TRUE(audio_oracle::read_pcm16_wav(original, &want));
    struct Case {
        std::string options;
        int lag;
        std::string shown;
    } cases[] = {
        {"", 576 - 528, "encoder delay 528 assumed"},
        {"--encoder-delay=576", 0, "encoder delay 576 assumed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Restored r = restore(file, c.options);
        ASSERT_FALSE(r.source_kept) << r.console;
        ASSERT_EQ(r.wav.size(), original.size());
        std::vector<int16_t> got;
        ASSERT_TRUE(audio_oracle::read_pcm16_wav(r.wav, &got));
        EXPECT_EQ(lag_of(want, got, 2), c.lag);
        Restored listed = restore(file, "-n " + c.options);
        EXPECT_NE(listed.console.find("stereo; untagged stream, " + c.shown + "\n"),
                  std::string::npos)
            << listed.console;
    }
    // A tagged stream keeps its own figures.
    Restored listed = restore(joined(front, own), "-n --encoder-delay=1000");
    EXPECT_EQ(listed.console.find("untagged"), std::string::npos) << listed.console;
    for (const char *wrong :
         {"--encoder-delay=4096", "--encoder-delay=-1", "--encoder-delay=", "--encoder-delay=5x"}) {
        Restored r = restore(file, wrong);
        EXPECT_EQ(r.status, 1) << wrong;
        EXPECT_TRUE(r.source_kept);
    }
}

// A WAV of one stereo sample whose second channel is 0 comes back with its first channel's sound,
// packed with a tag frame and without one.
TEST_F(ForeignStreams, OneStereoSampleComesBack)
{
    Bytes sample;
    put16(sample, 12000);
    put16(sample, 0);
    write_file(dir / "one.wav",
               riff({chunk("fmt ", pcm_fmt(2, 44100, 16)), chunk("data", sample)}));
    Bytes front, own;
    own = packed_stream(packed("one.wav"), &front);
    Bytes untagged = made("lame --quiet -t -b 128 one.wav t.mp3", "t.mp3");
    for (const Bytes &stream : {own, untagged}) {
        Restored r = restore(joined(front, stream));
        ASSERT_FALSE(r.source_kept) << r.console;
        std::vector<int16_t> got;
        ASSERT_TRUE(audio_oracle::read_pcm16_wav(r.wav, &got));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_GT(got[0], 1000);
    }
}

/* The frames [from, to) of s, each once more behind itself. */
Bytes with_repeated(const Bytes &s, const std::vector<size_t> &f, std::vector<size_t> which)
{
    Bytes out;
    size_t done = 0;
    for (size_t i : which) {
        out.insert(out.end(), s.begin() + done, s.begin() + f[i + 1]);
        out.insert(out.end(), s.begin() + f[i], s.begin() + f[i + 1]);
        done = f[i + 1];
    }
    out.insert(out.end(), s.begin() + done, s.end());
    return out;
}

/* The frames [from, from + count) of s once more right behind themselves, as one run. */
Bytes with_run_repeated(const Bytes &s, const std::vector<size_t> &f, size_t from, size_t count)
{
    Bytes out(s.begin(), s.begin() + f[from + count]);
    out.insert(out.end(), s.begin() + f[from], s.begin() + f[from + count]);
    out.insert(out.end(), s.begin() + f[from + count], s.end());
    return out;
}

// Streams changed after they were made are refused, with an ERROR line, and keep their source:
// in a real run and in a test run alike.
TEST_F(ForeignStreams, ChangedStreamsAreRefused)
{
    make_wav("a.wav", 44100, 2, 10);
    made("sox a.wav b.wav reverse", "b.wav");
    Bytes front, own, other_front, other;
    own = packed_stream(packed("a.wav"), &front);
    other = packed_stream(packed("b.wav"), &other_front);
    Bytes vbr = made("lame --quiet -V 2 a.wav v.mp3", "v.mp3");
    Bytes untagged = made("lame --quiet -t -b 128 a.wav t.mp3", "t.mp3");
    Bytes untagged_vbr = made("lame --quiet -t -V 2 a.wav tv.mp3", "tv.mp3");
    Bytes by_sox = made("sox a.wav -C 128 s.mp3", "s.mp3");
    Bytes nameless = untagged;
    for (size_t i = 0; i + 4 <= nameless.size(); i++)
        if (memcmp(&nameless[i], "LAME", 4) == 0)
            memcpy(&nameless[i], "XXXX", 4);
    // A length whose lame padding holds a whole frame more than the decoder's delay needs.
    made("sox a.wav c.wav trim 0 " + std::to_string(1152 * 381 + 10) + "s", "c.wav");
    Bytes c_front, c_own;
    c_own = packed_stream(packed("c.wav"), &c_front);
    Bytes padded = made("lame --quiet -t -b 128 c.wav tc.mp3", "tc.mp3");
    Bytes rate48 = made("lame --quiet -b 128 --resample 48 a.wav r.mp3", "r.mp3");
    std::vector<size_t> f = layer3_frame_offsets(own), fv = layer3_frame_offsets(vbr),
                        fo = layer3_frame_offsets(other), fu = layer3_frame_offsets(untagged),
                        fuv = layer3_frame_offsets(untagged_vbr), fs = layer3_frame_offsets(by_sox),
                        fc = layer3_frame_offsets(padded);
    ASSERT_GT(f.size(), 300u);
    ASSERT_EQ(fo.size(), f.size());
    size_t mid = f.size() / 2;
    Bytes swapped(own.begin(), own.begin() + f[1]);
    swapped.insert(swapped.end(), own.begin() + f[mid], own.end());
    swapped.insert(swapped.end(), own.begin() + f[1], own.begin() + f[mid]);
    Bytes spliced(own.begin(), own.begin() + f[mid]);
    spliced.insert(spliced.end(), other.begin() + fo[mid], other.end());
    Bytes bit_errors = own;
    std::mt19937 rng(7);
    for (int e = 0; e < 20; e++) {
        size_t frame = 1 + rng() % (f.size() - 3);
        bit_errors[f[frame] + 40 + rng() % 300] ^= (uint8_t)(1u << (rng() % 8));
    }

    const std::string damaged = "Skorv stream is damaged.", cut_short = "Skorv file is cut short.";
    struct Case {
        const char *name;
        Bytes stream;
        std::string message;
        const Bytes *front = nullptr; // the file's part in front of the stream; default: a.wav's
    } cases[] = {
        {"CBR, one frame twice", with_repeated(own, f, {200}), damaged},
        {"CBR, five frames twice in a run", with_repeated(own, f, {200, 201, 202, 203, 204}),
         damaged},
        {"CBR, five frames twice, scattered", with_repeated(own, f, {20, 90, 150, 260, 300}),
         damaged},
        {"VBR, one frame twice", with_repeated(vbr, fv, {150}), damaged},
        {"frames at the end twice", joined(own, Bytes(own.begin() + f[f.size() - 4], own.end())),
         damaged},
        {"halves swapped", swapped, damaged},
        {"the second half another stream's", spliced, damaged},
        {"bit errors", bit_errors, damaged},
        {"a frame dropped in the middle", without_frames(own, f, mid, mid + 1), damaged},
        {"untagged, one frame dropped", without_frames(untagged, fu, mid, mid + 1), cut_short},
        {"untagged, two frames dropped", without_frames(untagged, fu, mid, mid + 2), cut_short},
        {"untagged, one frame dropped where the padding holds a frame",
         without_frames(padded, fc, fc.size() / 2, fc.size() / 2 + 1), cut_short, &c_front},
        {"untagged CBR, one frame twice", with_repeated(untagged, fu, {mid}), damaged},
        {"untagged CBR, three frames twice as a run", with_run_repeated(untagged, fu, mid, 3),
         damaged},
        {"untagged, no encoder's name, one frame twice", with_repeated(nameless, fu, {mid}),
         damaged},
        {"untagged VBR, one frame twice", with_repeated(untagged_vbr, fuv, {mid}), damaged},
        {"sox, eight frames twice as a run", with_run_repeated(by_sox, fs, mid, 8), damaged},
        {"all of it at 48 kHz", rate48, "Skorv stream has another sample rate than its WAV file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = joined(c.front ? *c.front : front, c.stream);
        Restored r = restore(file);
        EXPECT_NE(r.console.find("\nERROR : " + c.message + "\n"), std::string::npos) << r.console;
        EXPECT_TRUE(r.source_kept);
        EXPECT_TRUE(r.wav.empty());
        Restored t = restore(file, "-t");
        EXPECT_NE(t.console.find("\nERROR : " + c.message + "\n"), std::string::npos) << t.console;
    }
    // The streams they were made from restore.
    for (const Bytes &stream : {own, vbr, untagged, untagged_vbr, by_sox}) {
        Restored r = restore(joined(front, stream));
        EXPECT_FALSE(r.source_kept) << r.console;
    }
    EXPECT_FALSE(restore(joined(c_front, padded)).source_kept);
}

/* How many frames of the stream are byte for byte the frame before them. */
size_t frames_repeated(const Bytes &s, const std::vector<size_t> &f)
{
    size_t n = 0;
    for (size_t i = 2; i + 1 < f.size(); i++)
        n += f[i + 1] - f[i] == f[i] - f[i - 1] &&
             std::equal(s.begin() + f[i], s.begin() + f[i + 1], s.begin() + f[i - 1]);
    return n;
}

// A steady tone or silence makes encoders write frames that repeat the frame before them byte for
// byte, sound in them or not: such streams restore whole, and a tone's with a frame written twice
// is refused.
TEST_F(ForeignStreams, SteadyTonesThatRepeatFramesRestore)
{
    made("sox -D -R -q -n -r 48000 -c 2 -b 16 tone.wav synth 5 sine 1000 vol 0.5", "tone.wav");
    made("sox -D -R -q -n -r 48000 -c 2 -b 16 square.wav synth 5 square 1000 vol 0.5",
         "square.wav");
    made("sox -D -R -q -n -r 48000 -c 2 -b 16 quiet.wav trim 0 5", "quiet.wav");
    struct Case {
        const char *name;
        std::string wav, encode; // to t.mp3
    } cases[] = {
        {"sine, lame VBR", "tone.wav", "lame --quiet -t -V 4 tone.wav t.mp3"},
        {"sine, ffmpeg VBR", "tone.wav",
         "ffmpeg -v error -y -i tone.wav -c:a libmp3lame -q:a 4 -write_xing 0 t.mp3"},
        {"sine, sox VBR", "tone.wav", "sox tone.wav -C -4.2 t.mp3"},
        {"sine, lame CBR", "tone.wav", "lame --quiet -t -b 128 tone.wav t.mp3"},
        {"square, ffmpeg CBR", "square.wav",
         "ffmpeg -v error -y -i square.wav -c:a libmp3lame -b:a 128k -write_xing 0 t.mp3"},
        {"silence, lame VBR", "quiet.wav", "lame --quiet -t -V 4 quiet.wav t.mp3"},
        {"silence, sox CBR", "quiet.wav", "sox quiet.wav -C 128 t.mp3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes original = read_file(dir / c.wav);
        Bytes front, own;
        own = packed_stream(packed(c.wav), &front);
        Bytes stream = made(c.encode, "t.mp3");
        std::vector<size_t> f = layer3_frame_offsets(stream);
        ASSERT_GT(frames_repeated(stream, f), f.size() / 2);
        Restored r = restore(joined(front, stream));
        ASSERT_FALSE(r.source_kept) << r.console;
        ASSERT_EQ(r.wav.size(), original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + 44, r.wav.begin()));
        if (c.wav != "quiet.wav") {
            Restored twice = restore(joined(front, with_repeated(stream, f, {f.size() / 2})));
            EXPECT_NE(twice.console.find("\nERROR : Skorv stream is damaged.\n"), std::string::npos)
                << twice.console;
            EXPECT_TRUE(twice.source_kept);
        }
    }
}

/* Flips bits of the stream's bytes, each with the chance `rate`, from its second frame on. */
Bytes with_bit_errors(const Bytes &s, size_t from, double rate, unsigned seed)
{
    Bytes out = s;
    std::mt19937 rng(seed);
    std::bernoulli_distribution hit(rate);
    for (size_t i = from; i < out.size(); i++)
        if (hit(rng))
            out[i] ^= (uint8_t)(1u << (rng() % 8));
    return out;
}

// Damaged streams among others: the console (and every file left) is byte for byte the same for
// any number of workers, decoders, encoder threads and stages.
TEST_F(ForeignStreams, TheConsoleIsTheSameForEveryNumberOfThreads)
{
    make_wav("a.wav", 44100, 2, 30);
    made("sox a.wav -e ima-adpcm i.wav trim 0 8", "i.wav");
    Bytes front, own;
    own = packed_stream(packed("a.wav"), &front);
    Bytes ima = packed("i.wav");
    Bytes untagged = made("lame --quiet -t -b 128 a.wav t.mp3", "t.mp3");
    size_t second = layer3_frame_offsets(own)[1],
           second_untagged = layer3_frame_offsets(untagged)[1];
    std::vector<std::pair<std::string, Bytes>> files = {
        {"1.mp3", joined(front, with_bit_errors(own, second, 1e-3, 1))},
        {"2.mp3", ima},
        {"3.mp3", joined(front, with_bit_errors(untagged, second_untagged, 1e-3, 5))},
        {"4.mp3", joined(front, with_bit_errors(untagged, second_untagged, 2e-5, 8))},
        {"5.mp3", joined(front, with_bit_errors(own, second, 1e-3, 8))},
        {"6.mp3", joined(front, own)},
    };
    std::string first_console;
    std::vector<std::pair<std::string, Bytes>> first_files;
    for (const char *env : {"", "HALVEX_JOBS=1", "HALVEX_JOBS=3", "HALVEX_L3_THREADS=1",
                            "HALVEX_L3_THREADS=5", "HALVEX_JOBS=1 HALVEX_L3_THREADS=1",
                            "HALVEX_CODEC_THREADS=1", "HALVEX_STAGE_THREADS=1"}) {
        SCOPED_TRACE(env);
        TempDir work;
        for (const auto &f : files)
            write_file(work / f.first, f.second);
        RunResult r = run(std::string(env) + " " + shell_quote(restorer()), work.path);
        EXPECT_EQ(r.status, 0);
        std::vector<std::pair<std::string, Bytes>> left;
        for (const std::string &name : list_dir(work.path))
            left.push_back({name, read_file(work / name)});
        if (first_console.empty()) {
            first_console = r.out;
            first_files = left;
            EXPECT_NE(r.out.find("ERROR : "), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.out, first_console);
        EXPECT_TRUE(left == first_files);
    }
}

} // namespace
