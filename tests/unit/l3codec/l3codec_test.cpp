// The MPEG Layer-3 driver module, driven directly through its DriverProc.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <random>

#include "l3codec_harness.h"
#include "l3codec_msg.h"

namespace {

// ---- streams made with the lame encoder ---------------------------------------------------

struct StreamCase {
    // Serves as file name, as key of the cache in stream_bytes() and as test name. It must
    // therefore be unique among the cases and consist of letters, digits and underscores.
    const char *name;
    uint32_t rate;
    int channels;
    // Per channel, so stereo PCM has twice as many values.
    uint32_t samples;
    // The option -t makes lame leave out its tag frame. Without that frame the decoder has no
    // delay or length to trim by, and the output is made of whole frames.
    const char *lame_args;
    const char *wrap; // tags put around the encoded stream: see wrap_tags()
};

// The rates cover MPEG-1 (32000 and up), MPEG-2 (16000 to 24000) and MPEG-2.5 (8000 to 12000),
// with constant, variable and free-format bit rates and with CRC. The last four repeat plain
// streams with foreign tags around them.
const StreamCase stream_cases[] = {
    {"cbr44s", 44100, 2, 220500, "-b 128", ""},
    {"vbr44s", 44100, 2, 132300, "-V 2", ""},
    {"crc48s", 48000, 2, 96000, "-p -b 160", ""},
    {"free44s", 44100, 2, 88200, "--freeformat -b 200", ""},
    {"cbr32m", 32000, 1, 64000, "-b 64", ""},
    {"cbr44m", 44100, 1, 88200, "-b 96", ""},
    {"m2_22m", 22050, 1, 44100, "-b 64", ""},
    {"m2_24s", 24000, 2, 48000, "-b 64", ""},
    {"m2_16s", 16000, 2, 32000, "-V 5", ""},
    {"m25_8m", 8000, 1, 16000, "-b 16", ""},
    {"m25_11s", 11025, 2, 22050, "-b 32", ""},
    {"m25_12m", 12000, 1, 24000, "-V 6", ""},
    {"short1000", 44100, 2, 1000, "-b 128", ""},
    {"untagged44s", 44100, 2, 44100, "-t -b 128", ""},
    {"id3small", 44100, 2, 44100, "-b 128", "v2small"},
    {"id3span", 44100, 2, 44100, "-b 128", "v2big"},
    {"id3v24footer", 44100, 2, 44100, "-b 128", "v24footer"},
    {"id3v1ape", 22050, 1, 44100, "-b 32", "v1ape"},
};

// Builds an ID3v2 tag whose size field holds seven bits per byte, so that it can't imitate a frame
// sync. A body of 70000 is stored as 0, 4, 34, 112, since 4 * 16384 + 34 * 128 + 112 = 70000. The
// body must be at least 16 bytes, the length of the text frame, or the stored size would be too
// small.
Bytes id3v2(int version, uint32_t body, bool footer)
{
    Bytes t = {'I',
               'D',
               '3',
               (uint8_t)version,
               0,
               (uint8_t)(footer ? 0x10 : 0),
               (uint8_t)((body >> 21) & 0x7F),
               (uint8_t)((body >> 14) & 0x7F),
               (uint8_t)((body >> 7) & 0x7F),
               (uint8_t)(body & 0x7F)};
    // A text frame followed by padding whose bytes would look like frame headers.
    Bytes frame = {'T', 'I', 'T', '2', 0, 0, 0, 6, 0, 0, 0, 'T', 'i', 't', 'l', 'e'};
    t.insert(t.end(), frame.begin(), frame.end());
    for (uint32_t i = (uint32_t)frame.size(); i < body; i++)
        t.push_back(i % 7 ? 0 : 0xFF);
    // The footer repeats the ten header bytes with the letters turned round. It is not part of the
    // stored size, so a reader has to skip 10 + body + 10 bytes when the footer flag is set.
    if (footer) {
        Bytes f = t;
        f[0] = '3', f[1] = 'D', f[2] = 'I';
        t.insert(t.end(), f.begin(), f.begin() + 10);
    }
    return t;
}

// With an empty wrap the stream comes back unchanged. The 70,010 bytes of v2big are longer than
// one 65,536-byte pass, so the decoder has to carry the skipping of a tag over from one call to
// the next.
Bytes wrap_tags(const Bytes &mp3, const std::string &wrap)
{
    Bytes out;
    if (wrap == "v2small")
        out = id3v2(3, 300, false);
    if (wrap == "v2big")
        out = id3v2(3, 70000, false);
    if (wrap == "v24footer")
        out = id3v2(4, 2000, true);
    out.insert(out.end(), mp3.begin(), mp3.end());
    if (wrap == "v1ape") {
        // An APE tag start followed by 0xFF bytes, 32 in all, and then a 128-byte ID3v1 tag as the
        // very last thing. The 0xFF filling offers the decoder a sync pattern where no frame is.
        Bytes ape = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
        ape.resize(32, 0xFF);
        out.insert(out.end(), ape.begin(), ape.end());
        Bytes v1(128, 0);
        memcpy(v1.data(), "TAGtitle", 8);
        v1[127] = 0xFF;
        out.insert(out.end(), v1.begin(), v1.end());
    }
    return out;
}

const Bytes &stream_bytes(const StreamCase &s)
{
    // Encoding runs once per name, and later calls return the stored bytes whatever the other
    // fields say. References into a std::map stay valid when more entries are added, so tests may
    // hold several streams at once.
    static std::map<std::string, Bytes> made;
    auto it = made.find(s.name);
    if (it != made.end())
        return it->second;
    std::string base = temp_dir() + "/" + s.name;
    write_wav(base + ".wav", make_signal(s.channels, s.rate, s.samples), s.channels, s.rate);
    std::string cmd =
        std::string("lame --silent ") + s.lame_args + " '" + base + ".wav' '" + base + ".mp3'";
    // Expectations rather than assertions, because the fatal gtest macros can't be used in a
    // function that returns a value. A failed encoder run is thus reported and the tests go on
    // with what was read.
    EXPECT_EQ(run(cmd), 0) << cmd;
    Bytes b = wrap_tags(read_file(base + ".mp3"), s.wrap);
    EXPECT_GT(b.size(), 100u) << s.name;
    return made[s.name] = b;
}

// An unknown name is a mistake in a test, so it ends the run instead of returning something to
// decode.
const StreamCase &stream_case(const char *name)
{
    for (const StreamCase &s : stream_cases)
        if (!strcmp(s.name, name))
            return s;
    abort();
}

// Samples per channel in one Layer III frame: 1152 for MPEG-1, 576 for the lower rates of MPEG-2
// and 2.5.
uint32_t spf_of(uint32_t rate) { return rate >= 32000 ? 1152 : 576; }

// Decodes through a fresh stream on a fresh driver instance; *status receives what the stream
// reports at the end.
DriveResult decode(const Bytes &mp3, uint32_t rate, int src_channels, int dst_channels, int bits,
                   DriveMode mode, unsigned seed = 1, L3STREAMSTATUS *status = nullptr)
{
    // Declared before the stream so that it is destroyed after it: the stream closes while its
    // driver instance is still open.
    DriverInstance inst;
    // The format says 128 kbps for streams of quite different bit rates. Matching output therefore
    // also shows that the decoder goes by the frames and not by this number.
    MPEGLAYER3WAVEFORMAT src = mp3_format(src_channels, rate, 128);
    WAVEFORMATEX dst = pcm_format(dst_channels, rate, bits);
    Stream s(inst.id, &src.wfx, sizeof src, &dst, sizeof dst);
    EXPECT_EQ(s.open_status, MMSYSERR_NOERROR);
    if (s.open_status != MMSYSERR_NOERROR)
        return DriveResult{false, "open", {}, 0, 0};
    // The size of one decoded frame tells drive() the smallest useful destination. For stereo
    // 16-bit at 44100 Hz it is 1152 * 4 = 4608 bytes.
    DriveResult r = drive(s, mp3, mode, spf_of(rate) * dst.nBlockAlign, seed);
    // Asked while the stream is still open and after the last call, so the counts cover the whole
    // input. This also happens when drive() failed; the caller judges that by the result.
    if (status) {
        MMRESULT asked;
        *status = s.status(&asked);
        EXPECT_EQ(asked, MMSYSERR_NOERROR);
    }
    return r;
}

// Fixes the decoder variant before the first test runs. Other variants may round differently, and
// the comparisons with reference_decode() are byte for byte.
struct DecoderEnv : ::testing::Environment {
    void SetUp() override { setenv("HALVEX_MPG123_DECODER", "generic", 1); }
};
// The variable exists only so that the registration runs during static initialization, ahead of
// the tests. gtest takes ownership of the object and deletes it.
const auto *decoder_env = ::testing::AddGlobalTestEnvironment(new DecoderEnv);

// ---- decoding ------------------------------------------------------------------------------

class DecodeStream : public ::testing::TestWithParam<StreamCase> {};

// Every way of cutting the input into calls gives exactly the reference decoder's output.
TEST_P(DecodeStream, MatchesPlainDecodeWhateverTheCallSizes)
{
    const StreamCase &s = GetParam();
    const Bytes &mp3 = stream_bytes(s);
    Bytes ref = reference_decode(mp3, s.channels, s.rate, 16);
    ASSERT_FALSE(ref.empty());
    // Passes test large calls, random sizes test frames cut at arbitrary places, and the one-frame
    // destination forces the stream to hold back input it has no room to decode. The seed matters
    // only to the random mode.
    const DriveMode modes[] = {DRIVE_PASSES, DRIVE_RANDOM, DRIVE_ONE_FRAME};
    for (DriveMode mode : modes) {
        DriveResult r = decode(mp3, s.rate, s.channels, s.channels, 16, mode, 7);
        ASSERT_TRUE(r.ok) << s.name << " mode " << mode << ": " << r.why;
        EXPECT_EQ(r.consumed, mp3.size()) << s.name << " mode " << mode;
        ASSERT_EQ(r.out.size(), ref.size()) << s.name << " mode " << mode;
        EXPECT_TRUE(r.out == ref) << s.name << " mode " << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeStream, ::testing::ValuesIn(stream_cases),
                         [](const ::testing::TestParamInfo<StreamCase> &i) {
                             // Puts the case name instead of a number behind the test name, so a
                             // failure names its stream.
                             return std::string(i.param.name);
                         });

// A stream of a single audio frame, and the same frame cut short.
TEST(Decode, SingleFrameAndTruncatedFrame)
{
    // This stream has no tag frame, so frame 0 is already audio and no trimming takes place. The
    // counts below can be given in whole frames.
    const Bytes &mp3 = stream_bytes(stream_case("untagged44s"));
    std::vector<Frame> frames = frames_of(mp3, 0);
    ASSERT_GT(frames.size(), 3u);
    Bytes one(mp3.begin() + frames[1].offset, mp3.begin() + frames[1].offset + frames[1].size);
    // Fed whole without read-ahead, since the file reader wants to see a second frame before it
    // starts and this input has only one.
    Bytes ref = reference_decode(one, 2, 44100, 16, true);
    DriveResult r = decode(one, 44100, 2, 2, 16, DRIVE_PASSES);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(r.out.size(), 1152u * 4);
    EXPECT_EQ(ref.size(), 1152u * 4);
    EXPECT_TRUE(r.out == ref);
    // The same frame with a 128-byte ID3v1 tag behind it. The tag must neither keep the lone frame
    // from being accepted nor add any output.
    Bytes one_v1 = one;
    one_v1.insert(one_v1.end(), {'T', 'A', 'G'});
    one_v1.resize(one.size() + 128, 0);
    r = decode(one_v1, 44100, 2, 2, 16, DRIVE_RANDOM);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_TRUE(r.out == ref);

    // Frames 0 to 2 complete and the first half of frame 3.
    Bytes cut(mp3.begin(), mp3.begin() + frames[3].offset + frames[3].size / 2);
    {
        // Block-aligned, the incomplete frame stays; at the end it is taken.
        DriverInstance inst;
        MPEGLAYER3WAVEFORMAT src = mp3_format(2, 44100, 128);
        WAVEFORMATEX dst = pcm_format(2, 44100, 16);
        Stream s(inst.id, &src.wfx, sizeof src, &dst, sizeof dst);
        Bytes out(1 << 20);
        uint32_t used, produced;
        ASSERT_EQ(s.convert(cut.data(), (uint32_t)cut.size(), out.data(), (uint32_t)out.size(),
                            ACM_STREAMCONVERTF_BLOCKALIGN, &used, &produced),
                  MMSYSERR_NOERROR);
        // Three frames are taken, 3 * 1152 * 4 = 13,824 bytes of output, and the used count stops
        // exactly at the start of the half frame. The caller is expected to offer those bytes
        // again.
        EXPECT_EQ(used, frames[3].offset);
        EXPECT_EQ(produced, 3u * 1152 * 4);
        ASSERT_EQ(s.convert(cut.data() + used, (uint32_t)cut.size() - used, out.data(),
                            (uint32_t)out.size(), ACM_STREAMCONVERTF_END, &used, &produced),
                  MMSYSERR_NOERROR);
        // With END nothing more can come, so the half frame is consumed without output. If it were
        // left unused, a caller looping until all input is taken would not finish.
        EXPECT_EQ(used, cut.size() - frames[3].offset);
        EXPECT_EQ(produced, 0u);
    }
    r = decode(cut, 44100, 2, 2, 16, DRIVE_PASSES);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(r.consumed, cut.size());
    EXPECT_TRUE(r.out == reference_decode(cut, 2, 44100, 16));
}

// The destination's channels and sample width are produced whatever the stream has.
TEST(Decode, DestinationFormats)
{
    // Covers mixing stereo down, doubling mono and the 8, 24 and 32-bit widths, partly combined.
    struct Case {
        const char *stream;
        int channels, bits;
    } cases[] = {
        {"cbr44s", 1, 16}, {"cbr44s", 2, 8}, {"cbr44s", 2, 24}, {"cbr44s", 2, 32},
        {"m2_22m", 2, 16}, {"m2_22m", 1, 8}, {"vbr44s", 1, 24},
    };
    for (const Case &c : cases) {
        const StreamCase &s = stream_case(c.stream);
        const Bytes &mp3 = stream_bytes(s);
        Bytes ref = reference_decode(mp3, c.channels, s.rate, c.bits);
        DriveResult r = decode(mp3, s.rate, s.channels, c.channels, c.bits, DRIVE_RANDOM, 3);
        ASSERT_TRUE(r.ok) << c.stream << " " << c.channels << "/" << c.bits << ": " << r.why;
        // The streams are tagged, so the length is exact: 220,500 samples in stereo at 24 bits are
        // 220500 * 2 * 3 = 1,323,000 bytes.
        EXPECT_EQ(r.out.size(), (size_t)s.samples * c.channels * c.bits / 8) << c.stream;
        EXPECT_TRUE(r.out == ref) << c.stream << " " << c.channels << "/" << c.bits;

        // Against the stream's own 16-bit decode: the same sound, mixed or doubled, at the
        // other width (8-bit unsigned).
        DriveResult own = decode(mp3, s.rate, s.channels, s.channels, 16, DRIVE_PASSES);
        ASSERT_TRUE(own.ok);
        const int16_t *o = (const int16_t *)own.out.data();
        const int width = c.bits / 8;
        int worst = 0;
        for (uint32_t i = 0; i < s.samples; i++) {
            for (int ch = 0; ch < c.channels; ch++) {
                const uint8_t *p = r.out.data() + (i * c.channels + ch) * width;
                // Brings a value of any width to the 16-bit scale. Unsigned 8-bit has its zero at
                // 128 and is multiplied by 256. Wider values use their top two bytes, and the
                // arithmetic shift restores the sign: the 24-bit bytes 0x56, 0x34, 0x12 give
                // 0x1234.
                int32_t v =
                    width == 1
                        ? (p[0] - 128) * 256
                        : (int32_t)((uint32_t)p[width - 1] << 24 | (uint32_t)p[width - 2] << 16) >>
                              16;
                // The expected value is the same sample when the channel counts agree, the one
                // mono sample for both sides when it is doubled, and the mean of left and right
                // when mixed down.
                int32_t want = s.channels == c.channels ? o[i * s.channels + ch]
                               : s.channels == 1        ? o[i]
                                                        : (o[2 * i] + o[2 * i + 1]) / 2;
                int d = abs(v - want);
                if (d > worst)
                    worst = d;
            }
        }
        EXPECT_LE(worst, width == 1 ? 256 : 2) << c.stream << " " << c.channels << "/" << c.bits;
    }
}

Bytes random_bytes(size_t n, unsigned seed)
{
    // The generator is fixed by the standard and so is its sequence for a seed. A failing case can
    // therefore be repeated with the same bytes.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

// Junk between frames and before the first one is skipped without false frames: the output
// is that of the clean stream.
TEST(Decode, JunkIsSkippedWithoutFalseFrames)
{
    struct Case {
        const char *stream;
        const char *junk; // random, zeros, ff (runs of 0xFF and sync-like bytes)
        size_t size;
        bool leading;
    } cases[] = {
        {"cbr44s", "random", 5000, true},   {"cbr44s", "random", 1500, false},
        {"cbr44s", "zeros", 3000, false},   {"vbr44s", "random", 70000, true},
        {"vbr44s", "ff", 2000, false},      {"m2_22m", "random", 777, false},
        {"free44s", "random", 3000, false}, {"free44s", "ff", 1000, true},
        {"m25_8m", "zeros", 100000, true},
    };
    for (const Case &c : cases) {
        // The clean stream's decode is the reference throughout. A false frame found in the junk,
        // or a real one lost beside it, would change the length or the samples.
        const StreamCase &s = stream_case(c.stream);
        const Bytes &mp3 = stream_bytes(s);
        Bytes ref = reference_decode(mp3, s.channels, s.rate, 16);
        // The ff pattern runs FB FF FF FB FF FF and so on. It keeps producing the pair FF FB,
        // which begins an MPEG-1 Layer III header, but a byte of FF follows, whose bit-rate index
        // 15 is not allowed. A search that looks at the sync alone would be caught by it.
        Bytes junk;
        if (!strcmp(c.junk, "random"))
            junk = random_bytes(c.size, 99);
        else if (!strcmp(c.junk, "zeros"))
            junk.assign(c.size, 0);
        else
            for (size_t i = 0; i < c.size; i++)
                junk.push_back(i % 3 ? 0xFF : 0xFB);
        Bytes dirty;
        if (c.leading) {
            dirty = junk;
            dirty.insert(dirty.end(), mp3.begin(), mp3.end());
        } else {
            // Junk at three frame boundaries: after the tag frame, in the middle, before the
            // last frame. Free-format frames are found by their known size.
            std::vector<uint32_t> cuts;
            if (!strcmp(c.stream, "free44s")) {
                // Free format: the frame size is the distance between the first two headers.
                uint32_t d = 21;
                // Looks for the next place with the same first three header bytes. The mask 0xFC
                // leaves out the two lowest bits of the third byte, of which one is the padding
                // bit and may differ between frames.
                while (!(mp3[d] == mp3[0] && mp3[d + 1] == mp3[1] &&
                         (mp3[d + 2] & 0xFC) == (mp3[2] & 0xFC)))
                    d++;
                // Takes off the first frame's padding byte, if it has one, so d is the size of an
                // unpadded frame.
                d -= (mp3[2] >> 1) & 1;
                uint32_t at = 0;
                // Steps from frame to frame, adding one byte where the frame at hand is padded,
                // until the first boundary at or past the middle. The check below makes sure that
                // a sync byte stands there.
                for (int i = 0; at < mp3.size() / 2; i++)
                    at += d + ((mp3[at + 2] >> 1) & 1);
                ASSERT_EQ(mp3[at], 0xFF);
                cuts = {at};
            } else {
                std::vector<Frame> f = frames_of(mp3, 0);
                ASSERT_GT(f.size(), 10u);
                // The junk goes in front of existing frames, and no frame itself is cut. The
                // offsets ascend, which the copying below depends on.
                cuts = {f[1].offset, f[f.size() / 2].offset, f.back().offset};
            }
            // Copies the stream up to each cut and puts the junk behind it; at remembers how far
            // the clean stream has been used. What follows the last cut is added after the loop.
            uint32_t at = 0;
            for (uint32_t cut : cuts) {
                dirty.insert(dirty.end(), mp3.begin() + at, mp3.begin() + cut);
                dirty.insert(dirty.end(), junk.begin(), junk.end());
                at = cut;
            }
            dirty.insert(dirty.end(), mp3.begin() + at, mp3.end());
        }
        const DriveMode modes[] = {DRIVE_PASSES, DRIVE_RANDOM};
        for (DriveMode mode : modes) {
            DriveResult r = decode(dirty, s.rate, s.channels, s.channels, 16, mode, 5);
            ASSERT_TRUE(r.ok) << c.stream << " " << c.junk << ": " << r.why;
            EXPECT_EQ(r.consumed, dirty.size());
            EXPECT_EQ(r.out.size(), ref.size()) << c.stream << " " << c.junk << " " << c.size;
            EXPECT_TRUE(r.out == ref) << c.stream << " " << c.junk << " " << c.size;
        }
    }
}

TEST(Decode, PureJunkGivesNothingAndEnds)
{
    // Random bytes contain eleven set bits in a row at about one byte position in 2048, so some 98
    // false syncs are to be expected here. None may lead to output, and the input must still be
    // taken to the end, over four passes.
    Bytes junk = random_bytes(200000, 4);
    for (DriveMode mode : {DRIVE_PASSES, DRIVE_RANDOM}) {
        DriveResult r = decode(junk, 44100, 2, 2, 16, mode);
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_EQ(r.consumed, junk.size());
        EXPECT_TRUE(r.out.empty());
    }
}

// A destination too small for one frame's output takes nothing and reports it.
TEST(Decode, NoRoomIsNoProgress)
{
    const Bytes &mp3 = stream_bytes(stream_case("untagged44s"));
    DriverInstance inst;
    MPEGLAYER3WAVEFORMAT src = mp3_format(2, 44100, 128);
    WAVEFORMATEX dst = pcm_format(2, 44100, 16);
    Stream s(inst.id, &src.wfx, sizeof src, &dst, sizeof dst);
    ASSERT_EQ(s.open_status, MMSYSERR_NOERROR);
    // One byte less than a stereo 16-bit frame needs, 4607 instead of 4608.
    Bytes out(1152 * 4 - 1);
    uint32_t used, produced;
    // The status is success in both cases, and the zero counts are the sign of missing room. END
    // must not discard the input either, as the caller could still come back with a larger buffer.
    for (DWORD flags : {ACM_STREAMCONVERTF_BLOCKALIGN, ACM_STREAMCONVERTF_END}) {
        EXPECT_EQ(s.convert(mp3.data(), (uint32_t)mp3.size(), out.data(), (uint32_t)out.size(),
                            flags, &used, &produced),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(produced, 0u);
    }
}

// With the encoder-delay tag the output has the original's length; without it the decoder's
// output stands as it comes: every frame in full.
TEST(Decode, Gapless)
{
    struct Case {
        const char *stream;
        bool tagged;
    } cases[] = {{"cbr44s", true}, {"m2_22m", true}, {"untagged44s", false}};
    for (const Case &c : cases) {
        const StreamCase &s = stream_case(c.stream);
        const Bytes &mp3 = stream_bytes(s);
        DriveResult r = decode(mp3, s.rate, s.channels, s.channels, 16, DRIVE_PASSES);
        ASSERT_TRUE(r.ok) << r.why;
        // Bytes to samples per channel at 16 bits.
        uint32_t samples = (uint32_t)(r.out.size() / (2 * s.channels));
        if (c.tagged) {
            EXPECT_EQ(samples, s.samples) << c.stream;
        } else {
            // Without a tag frame all frames in the file are audio, so the output is their number
            // times the frame length.
            size_t frames = frames_of(mp3, 0).size();
            EXPECT_EQ(samples, frames * spf_of(s.rate)) << c.stream;
            // The encoder has to cover the signal plus the decoder's delay: 44,100 + 1,105 samples
            // need at least 40 frames of 1152.
            EXPECT_GE(samples, s.samples + 1105) << c.stream;
        }
    }
}

// Long streams are decoded by several decoders at once; the output stays that of one plain
// decode, for every kind of stream, destination, thread count and call size, and also when
// the stream stops qualifying half-way (junk) or runs on past its tag's frame count.
TEST(Decode, ParallelDecodingMatchesPlainDecode)
{
    // Long enough that most of the audio lies beyond the first passes: 20 seconds at 128 kbps are
    // 320,000 bytes, nearly five passes. The set covers the three MPEG versions, mono and stereo,
    // CRC, variable bit rate and a stream without a tag.
    const StreamCase long_cases[] = {
        {"long_cbr44s", 44100, 2, 44100 * 20, "-b 128", ""},
        {"long_vbr44s", 44100, 2, 44100 * 20, "-V 2", ""},
        {"long_crc48j", 48000, 2, 48000 * 15, "-p -m j -b 128 --resample 48", ""},
        {"long_cbr32m", 32000, 1, 32000 * 30, "-b 48", ""},
        {"long_m2_22m", 22050, 1, 22050 * 40, "-b 64", ""},
        {"long_m2_24s", 24000, 2, 24000 * 30, "-V 4", ""},
        {"long_m25_8m", 8000, 1, 8000 * 120, "-b 8", ""},
        {"long_m25_11s", 11025, 2, 11025 * 60, "-b 32", ""},
        {"long_untagged44s", 44100, 2, 44100 * 10, "-t -b 160", ""},
    };
    struct Variant {
        int dst_channels; // 0: the stream's
        int bits;
        const char *threads;
    };
    const Variant variants[] = {{0, 16, "4"}, {0, 16, "3"}, {0, 8, "2"},
                                {0, 24, "4"}, {1, 16, "4"}, {2, 16, "4"}};
    for (const StreamCase &s : long_cases) {
        const Bytes &mp3 = stream_bytes(s);
        for (const Variant &v : variants) {
            int ch = v.dst_channels ? v.dst_channels : s.channels;
            // The same channel count as the stream's is already covered by the variants with 0, so
            // it is not run twice.
            if (v.dst_channels && v.dst_channels == s.channels)
                continue;
            Bytes ref = reference_decode(mp3, ch, s.rate, v.bits);
            ASSERT_FALSE(ref.empty());
            // Set before decode() opens its stream and removed after both modes, so other tests
            // run with the driver's own choice.
            setenv("HALVEX_L3_THREADS", v.threads, 1);
            for (DriveMode mode : {DRIVE_PASSES, DRIVE_RANDOM}) {
                DriveResult r = decode(mp3, s.rate, s.channels, ch, v.bits, mode, 3);
                ASSERT_TRUE(r.ok) << s.name << ": " << r.why;
                EXPECT_EQ(r.out.size(), ref.size())
                    << s.name << " " << ch << "ch " << v.bits << " bits, threads " << v.threads;
                EXPECT_TRUE(r.out == ref) << s.name << " " << ch << "ch " << v.bits
                                          << " bits, threads " << v.threads << " mode " << mode;
                // The count includes the calling thread and is held to the wanted number for large
                // passes only. With the small calls of the random mode just the output is
                // compared.
                if (mode == DRIVE_PASSES) {
                    EXPECT_GE(r.threads, atoi(v.threads)) << s.name << ": not in parallel";
                }
            }
            unsetenv("HALVEX_L3_THREADS");
        }
    }

    // Junk half-way, after decoding went parallel; and frames past the tag's count.
    const StreamCase &base = long_cases[0];
    // Both inputs start from the 20-second constant-bit-rate stream. junky has 3000 random bytes
    // between its halves, at a frame boundary, and longer has 300 more frames behind its regular
    // end, from a stream with another bit rate but the same sample rate and channels.
    const Bytes &mp3 = stream_bytes(base);
    std::vector<Frame> f = frames_of(mp3, 0);
    ASSERT_GT(f.size(), 400u);
    Bytes junky(mp3.begin(), mp3.begin() + f[f.size() / 2].offset);
    Bytes junk = random_bytes(3000, 8);
    junky.insert(junky.end(), junk.begin(), junk.end());
    junky.insert(junky.end(), mp3.begin() + f[f.size() / 2].offset, mp3.end());
    Bytes longer = mp3;
    const Bytes &more = stream_bytes(long_cases[8]); // untagged, same format family
    std::vector<Frame> mf = frames_of(more, 0);
    // Frames 0 to 299 of the untagged stream. It holds more than 380, so index 300 exists and
    // marks the end of the copied part.
    longer.insert(longer.end(), more.begin() + mf[0].offset, more.begin() + mf[300].offset);
    setenv("HALVEX_L3_THREADS", "4", 1);
    for (const Bytes *in : {&junky, &longer}) {
        // Junk is skipped, so the clean stream's decode is the reference; past the tag's
        // count the file reader trusts the tag's byte count, the feed takes every frame.
        Bytes ref = in == &junky ? reference_decode(mp3, 2, 44100, 16)
                                 : reference_decode(*in, 2, 44100, 16, true);
        for (DriveMode mode : {DRIVE_PASSES, DRIVE_RANDOM}) {
            DriveResult r = decode(*in, 44100, 2, 2, 16, mode, 11);
            ASSERT_TRUE(r.ok) << r.why;
            EXPECT_EQ(r.out.size(), ref.size()) << (in == &junky ? "junk" : "longer");
            EXPECT_TRUE(r.out == ref) << (in == &junky ? "junk" : "longer") << " mode " << mode;
        }
    }
    unsetenv("HALVEX_L3_THREADS");
}

// ---- damaged, foreign and switching streams -----------------------------------------------

Bytes joined(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A Layer II stream of the test signal, made by twolame.
Bytes layer2_stream(int channels, uint32_t rate, uint32_t samples)
{
    // The name carries channels and rate but not the length. The file is written anew on each
    // call, so a different length replaces the earlier one.
    std::string base =
        temp_dir() + "/layer2_" + std::to_string(channels) + "_" + std::to_string(rate);
    write_wav(base + ".wav", make_signal(channels, rate, samples), channels, rate);
    std::string cmd = "twolame --quiet '" + base + ".wav' '" + base + ".mp2'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return read_file(base + ".mp2");
}

// The index counts interleaved values: in stereo, sample n of the left channel is 2 * n and of the
// right 2 * n + 1.
int16_t sample_at(const Bytes &pcm, size_t index) { return ((const int16_t *)pcm.data())[index]; }

// The largest difference between two 16-bit decodes over samples [from, to).
int largest_difference(const Bytes &a, size_t a_from, const Bytes &b, size_t b_from, size_t count)
{
    // Start positions and count are interleaved values too, and both buffers must reach that far,
    // as nothing is checked here. A count of 0 gives 0.
    int worst = 0;
    for (size_t i = 0; i < count; i++) {
        int d = abs(sample_at(a, a_from + i) - sample_at(b, b_from + i));
        if (d > worst)
            worst = d;
    }
    return worst;
}

// What a decoding stream reports having found: every frame of its own layer and sample rate
// decoded, frames of another stream counted and passed over (never decoded, never turned into
// silence), and a cut stream's frames short of the tag frame's count.
TEST(Decode, StatusTellsWhatTheStreamHeld)
{
    const StreamCase &s = stream_case("cbr44s");
    const Bytes &stereo = stream_bytes(s);
    const Bytes &mono = stream_bytes(stream_case("cbr44m"));
    const Bytes &rate48 = stream_bytes(stream_case("crc48s"));
    const Bytes &untagged = stream_bytes(stream_case("untagged44s"));
    const uint32_t fs = (uint32_t)frames_of(stereo, 0).size(),
                   fm = (uint32_t)frames_of(mono, 0).size();
    const uint32_t f48 = (uint32_t)frames_of(rate48, 0).size();
    const uint32_t fu = (uint32_t)frames_of(untagged, 0).size();
    std::vector<Frame> sf = frames_of(stereo, 0);
    ASSERT_GT(fs, 100u);
    Bytes cut(stereo.begin(), stereo.begin() + sf[fs / 2].offset + sf[fs / 2].size / 2);
    Bytes layer2 = layer2_stream(2, 44100, s.samples);
    ASSERT_GT(layer2.size(), 10000u);
    const uint32_t unchecked = UINT32_MAX;
    struct Case {
        const char *name;
        Bytes in;
        uint32_t decoded, tag, foreign_min, foreign_max, other_rate, samples, delay, music;
    } cases[] = {
        {"whole", stereo, fs - 1, fs - 1, 0, 0, 0, s.samples, 0, L3_MUSIC_AGREES},
        {"without a tag frame", untagged, fu, 0, 0, 0, 0, fu * 1152, 529, L3_MUSIC_UNRECORDED},
        {"Layer II", layer2, 0, 0, s.samples / 1152, s.samples / 1152 + 4, 0, 0, 529,
         L3_MUSIC_UNRECORDED},
        {"another sample rate", rate48, 0, 0, f48, f48, f48, 0, 529, L3_MUSIC_UNRECORDED},
        {"a switch of sample rate", joined(stereo, rate48), fs - 1, fs - 1, f48, f48, f48,
         s.samples, 0, L3_MUSIC_AGREES},
        // The second stream's tag frame is one of its frames here, a frame of silence; the
        // bytes that the first one's tag records are all there.
        {"a switch of channel mode", joined(stereo, mono), fs - 1 + fm, fs - 1, 0, 0, 0,
         s.samples + fm * 1152, 0, L3_MUSIC_AGREES},
        {"cut short", cut, fs / 2 - 1, fs - 1, 0, 0, 0, unchecked, 0, L3_MUSIC_SHORT},
    };
    for (const Case &c : cases) {
        for (DriveMode mode : {DRIVE_PASSES, DRIVE_RANDOM}) {
            SCOPED_TRACE(std::string(c.name) +
                         (mode == DRIVE_PASSES ? " in passes" : " at random"));
            L3STREAMSTATUS st;
            DriveResult r = decode(c.in, 44100, 2, 2, 16, mode, 5, &st);
            ASSERT_TRUE(r.ok) << r.why;
            EXPECT_EQ(r.consumed, c.in.size());
            EXPECT_EQ(st.dwFramesDecoded, c.decoded);
            EXPECT_EQ(st.dwTagFrames, c.tag);
            EXPECT_GE(st.dwFramesForeign, c.foreign_min);
            EXPECT_LE(st.dwFramesForeign, c.foreign_max);
            EXPECT_EQ(st.dwFramesLost, 0u);
            EXPECT_EQ(st.dwSamplesOut, r.out.size() / 4);
            if (c.samples != unchecked) {
                EXPECT_EQ(st.dwSamplesOut, c.samples);
            }
            EXPECT_EQ(st.dwSamplesPerFrame, c.decoded ? 1152u : 0u);
            EXPECT_EQ(st.dwFramesOtherRate, c.other_rate);
            EXPECT_EQ(st.dwDecoderDelay, c.delay);
            EXPECT_EQ(st.dwEncoderDelayKept, c.delay != 0 ? 1u : 0u);
            EXPECT_EQ(st.dwMusicCheck, c.music);
        }
    }
}

/* The stream with the frames [from, from + count) once more right behind them, and with `junk`
 * bytes in between. */
Bytes with_frames_again(const Bytes &s, const std::vector<Frame> &f, size_t from, size_t count,
                        size_t junk = 0)
{
    size_t begin = f[from].offset, end = f[from + count - 1].offset + f[from + count - 1].size;
    Bytes out(s.begin(), s.begin() + end);
    out.insert(out.end(), junk, 0x11);
    out.insert(out.end(), s.begin() + begin, s.begin() + end);
    out.insert(out.end(), s.begin() + end, s.end());
    return out;
}

// Frames with sound that repeat the frame or the run right before them byte for byte are counted
// once each, however the calls fall and whatever number of decoders share them; frames behind
// bytes passed over are not; and a stream that ends inside a frame says its end was cut.
TEST(Decode, StatusCountsFramesWrittenTwice)
{
    const Bytes &stream = stream_bytes(stream_case("cbr44s"));
    std::vector<Frame> f = frames_of(stream, 0);
    ASSERT_GT(f.size(), 100u);
    Bytes twice_apart = with_frames_again(with_frames_again(stream, f, 80, 1), f, 40, 1);
    Bytes cut(stream.begin(), stream.end() - f.back().size / 2);
    struct Case {
        const char *name;
        Bytes in;
        uint32_t repeated, end_cut;
    } cases[] = {
        {"clean", stream, 0, 0},
        {"one frame twice", with_frames_again(stream, f, 50, 1), 1, 0},
        {"a run of three twice", with_frames_again(stream, f, 50, 3), 3, 0},
        {"a run of eight twice", with_frames_again(stream, f, 50, 8), 8, 0},
        {"two frames twice, apart", twice_apart, 2, 0},
        {"one frame twice behind junk", with_frames_again(stream, f, 50, 1, 300), 0, 0},
        {"cut inside its last frame", cut, 0, 1},
    };
    for (const Case &c : cases) {
        for (DriveMode mode : {DRIVE_PASSES, DRIVE_RANDOM, DRIVE_ONE_FRAME}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(mode));
            L3STREAMSTATUS st;
            DriveResult r = decode(c.in, 44100, 2, 2, 16, mode, 3, &st);
            ASSERT_TRUE(r.ok) << r.why;
            EXPECT_EQ(st.dwFramesRepeated, c.repeated);
            EXPECT_EQ(st.dwEndCut, c.end_cut);
        }
    }
}

// A stream that turns mono half-way is decoded through, into the destination's channels: the
// mono part comes back in both channels, as that stream decodes on its own.
TEST(Decode, ChannelModeSwitchIsDecodedThrough)
{
    const StreamCase &s = stream_case("cbr44s");
    const Bytes &stereo = stream_bytes(s);
    const StreamCase &m = stream_case("cbr44m");
    const Bytes &mono = stream_bytes(m);
    // The mono stream on its own, trimmed by its tag, is what the second part of the joined stream
    // is measured against.
    DriveResult alone = decode(mono, 44100, 1, 1, 16, DRIVE_PASSES);
    DriveResult both = decode(joined(stereo, mono), 44100, 2, 2, 16, DRIVE_RANDOM, 3);
    ASSERT_TRUE(alone.ok && both.ok);
    // The mono stream's part begins behind its tag frame (a frame of silence here) and the
    // delay that its own decode removes; the first frames may differ a little, as the decoder
    // comes from the other stream's state.
    const size_t start = s.samples + 1152 + 1105, settle = 2 * 1152;
    // The stereo part is trimmed by its tag to 220,500 samples. The mono part comes in full
    // frames, with its tag frame among them, as trimming follows the first tag alone.
    ASSERT_EQ(both.out.size() / 4, s.samples + frames_of(mono, 0).size() * 1152);
    int worst = 0;
    // Skips the two frames in which the decoder's state still carries over from the stereo stream.
    // start already points past the silent frame and the delay, so index i means the same moment
    // in both decodes.
    for (size_t i = settle; i < m.samples; i++) {
        int16_t left = sample_at(both.out, 2 * (start + i)),
                right = sample_at(both.out, 2 * (start + i) + 1);
        ASSERT_EQ(left, right) << i;
        int d = abs(left - sample_at(alone.out, i));
        if (d > worst)
            worst = d;
    }
    EXPECT_LE(worst, 2);
}

// Frames that the stream shows were lost (zeroed in a constant-bit-rate stream) come back as
// silence in their place: the audio after them stays where it was and the length is the whole
// stream's, whatever the call sizes.
TEST(Decode, LostFramesKeepTheTimeline)
{
    const StreamCase &s = stream_case("cbr44s");
    const Bytes &clean = stream_bytes(s);
    std::vector<Frame> f = frames_of(clean, 0);
    Bytes damaged = clean;
    // File frames 100 to 104 are overwritten with zeros, headers included. In a constant-bit-rate
    // stream the distance to the next header tells how many frames are missing.
    const uint32_t first_lost = 100, lost = 5;
    memset(damaged.data() + f[first_lost].offset, 0,
           f[first_lost + lost].offset - f[first_lost].offset);
    DriveResult whole = decode(clean, 44100, 2, 2, 16, DRIVE_PASSES);
    ASSERT_TRUE(whole.ok);
    for (DriveMode mode : {DRIVE_PASSES, DRIVE_RANDOM, DRIVE_ONE_FRAME}) {
        SCOPED_TRACE(mode);
        L3STREAMSTATUS st;
        DriveResult r = decode(damaged, 44100, 2, 2, 16, mode, 9, &st);
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_EQ(st.dwFramesLost, lost);
        EXPECT_EQ(st.dwFramesDecoded, f.size() - 1 - lost);
        ASSERT_EQ(r.out.size(), whole.out.size());
        // Output sample n of audio frame k (frame k + 1 of the file) is k * 1152 + n - 1105.
        const size_t gap = (first_lost - 1) * 1152 - 1105, after = gap + (lost + 3) * 1152;
        // The last good frame still fades into the first lost one, because the decoder overlaps
        // neighbouring blocks. The silence is therefore measured from one frame later, over four
        // frames, and a rounding step of 1 is accepted. Here gap is 99 * 1152 - 1105 = 112,943,
        // and the factor 2 turns it into interleaved positions.
        int quiet = 0;
        for (size_t i = 2 * (gap + 1152); i < 2 * (gap + lost * 1152); i++)
            quiet = std::max(quiet, abs((int)sample_at(r.out, i)));
        EXPECT_LE(quiet, 1);
        // Frames right behind the gap may refer to main data stored in the lost frames, so the
        // comparison starts three frames after the gap ends. From there on the audio must lie at
        // its old position, within 2 steps.
        EXPECT_LE(largest_difference(r.out, 2 * after, whole.out, 2 * after,
                                     r.out.size() / 2 - 2 * after),
                  2);
        // Everything ahead of the gap is untouched and must be equal to the byte: 4 * gap bytes of
        // stereo 16-bit.
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.begin() + 4 * gap, whole.out.begin()));
    }
}

// Bit errors in the side information of a long stream: several decoders give bit for bit what
// one decoder gives, whether the damage starts right away or only after decoding went parallel.
TEST(Decode, ParallelDecodingIsBitIdenticalOnDamagedStreams)
{
    const StreamCase long30 = {"long_cbr44s30", 44100, 2, 44100 * 30, "-b 128", ""};
    const Bytes &clean = stream_bytes(long30);
    std::vector<Frame> f = frames_of(clean, 0);
    ASSERT_GT(f.size(), 1100u);
    struct Damage {
        int errors;
        // Frame 1 is the first behind the tag frame. Frame 400 begins about 167,000 bytes into the
        // stream, in the third pass, where several decoders are already at work.
        uint32_t from_frame;
    } damages[] = {{60, 1}, {3, 400}};
    for (const Damage &dm : damages) {
        for (unsigned seed = 1; seed <= 4; seed++) {
            SCOPED_TRACE(testing::Message() << dm.errors << " errors from frame " << dm.from_frame
                                            << ", seed " << seed);
            Bytes bad = clean;
            std::mt19937 rng(seed);
            for (int e = 0; e < dm.errors; e++) {
                const Frame &fr = f[dm.from_frame + rng() % (f.size() - dm.from_frame)];
                // The side information follows the 4-byte header, and 2 bytes of CRC come between
                // them when the lowest bit of the second header byte is 0. For MPEG-1 stereo it is
                // 32 bytes long, the range of the random offset.
                uint32_t side_at = fr.offset + 4 + ((bad[fr.offset + 1] & 1) ? 0 : 2);
                bad[side_at + rng() % 32] ^= (uint8_t)(1u << (rng() % 8));
            }
            // The reference is this driver with a single decoder, as the point is that sharing out
            // the work changes nothing even when frames depend on damaged neighbours.
            setenv("HALVEX_L3_THREADS", "1", 1);
            DriveResult one = decode(bad, 44100, 2, 2, 16, DRIVE_PASSES);
            setenv("HALVEX_L3_THREADS", "4", 1);
            // Odd seeds use passes and even seeds random sizes, while the single decoder gets
            // passes each time. Call sizes must not matter either.
            DriveResult four =
                decode(bad, 44100, 2, 2, 16, seed % 2 ? DRIVE_PASSES : DRIVE_RANDOM, seed);
            unsetenv("HALVEX_L3_THREADS");
            ASSERT_TRUE(one.ok && four.ok);
            EXPECT_EQ(four.out.size(), one.out.size());
            EXPECT_TRUE(four.out == one.out);
            // With sixty errors from the start on, the stream may not be decoded in parallel, so
            // the thread count is checked only for the late damage.
            if (dm.from_frame > 1) {
                EXPECT_GE(four.threads, 4) << "not in parallel";
            }
        }
    }
}

// Short streams, whose audio lies mostly or wholly in the first pass, are shared out among
// decoders within that pass already: bit for bit what one decoder gives, clean, and with bit
// errors in the frames that the first pass shares out.
TEST(Decode, TheFirstPassIsDecodedInParallelToo)
{
    const StreamCase short_cases[] = {
        {"first_cbr44s", 44100, 2, 44100 * 3, "-b 128", ""}, // one pass
        {"first_vbr44s", 44100, 2, 44100 * 5, "-V 2", ""},
        {"first_m2_22m", 22050, 1, 22050 * 8, "-b 48", ""},
        {"first_untagged48s", 48000, 2, 48000 * 5, "-t -b 160", ""},
    };
    for (const StreamCase &s : short_cases) {
        SCOPED_TRACE(s.name);
        const Bytes &mp3 = stream_bytes(s);
        Bytes ref = reference_decode(mp3, s.channels, s.rate, 16);
        ASSERT_FALSE(ref.empty());
        // The thread count is read after the call has returned, and here that may be the only
        // call, so the sharing must have begun within it.
        for (const char *threads : {"4", "2"}) {
            setenv("HALVEX_L3_THREADS", threads, 1);
            DriveResult r = decode(mp3, s.rate, s.channels, s.channels, 16, DRIVE_PASSES);
            unsetenv("HALVEX_L3_THREADS");
            ASSERT_TRUE(r.ok) << r.why;
            EXPECT_TRUE(r.out == ref) << "threads " << threads;
            EXPECT_GE(r.threads, atoi(threads)) << "the first pass was not shared out";
        }
    }
    const Bytes &clean = stream_bytes(short_cases[0]);
    std::vector<Frame> f = frames_of(clean, 0);
    ASSERT_GT(f.size(), 100u);
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Bytes bad = clean;
        std::mt19937 rng(seed);
        for (int e = 0; e < 4; e++) {
            // Frames 20 to 99, so the stream must have more than 100 frames. Four single bits are
            // flipped per seed, again inside the 32 bytes of side information.
            const Frame &fr = f[20 + rng() % 80];
            uint32_t side_at = fr.offset + 4 + ((bad[fr.offset + 1] & 1) ? 0 : 2);
            bad[side_at + rng() % 32] ^= (uint8_t)(1u << (rng() % 8));
        }
        setenv("HALVEX_L3_THREADS", "1", 1);
        DriveResult one = decode(bad, 44100, 2, 2, 16, DRIVE_PASSES);
        setenv("HALVEX_L3_THREADS", "4", 1);
        DriveResult four = decode(bad, 44100, 2, 2, 16, DRIVE_PASSES);
        unsetenv("HALVEX_L3_THREADS");
        ASSERT_TRUE(one.ok && four.ok);
        EXPECT_TRUE(four.out == one.out);
        EXPECT_GE(four.threads, 4) << "not in parallel";
    }
}

// ---- encoding -----------------------------------------------------------------------------

Bytes pcm_of_width(const std::vector<int16_t> &pcm, int bits)
{
    // Widens or narrows 16-bit samples by placing them at the top of a 32-bit word and writing its
    // upper bytes, low byte first. The sample -2 gives FE FF at 16 bits, 00 FE FF at 24 bits and
    // 00 00 FE FF at 32.
    Bytes b;
    for (int16_t v : pcm) {
        uint32_t u = (uint32_t)(int32_t)v << 16; // full-scale 32-bit
        // 8-bit PCM is unsigned, so the sign bit is flipped: -2 has the top byte 0xFF and becomes
        // 0x7F, just below the middle. The loop underneath does nothing for this width.
        if (bits == 8)
            b.push_back((uint8_t)((u >> 24) ^ 0x80));
        for (int i = 4 - bits / 8; bits > 8 && i < 4; i++)
            b.push_back((uint8_t)(u >> (8 * i)));
    }
    return b;
}

// Counts what a command writes to its standard output. A command that can't be started or that
// ends with an error gives 0, which no expected length matches, so a missing tool shows as a
// failure.
uint64_t output_bytes(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    uint64_t n = 0;
    char buf[65536];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0)
        n += k;
    return pclose(p) == 0 ? n : 0;
}

// Our encoder's stream, its tag frame written over the placeholder, decodes to the original
// sample count in ffmpeg, mpg123 and this driver; the output does not depend on call sizes.
TEST(Encode, RoundTrip)
{
    struct Case {
        uint32_t rate;
        int channels, bits, kbps;
        bool tag; // lame writes no tag for CBR frames of 156 bytes or less
        uint32_t samples;
    } cases[] = {
        {44100, 2, 16, 128, true, 0},
        {22050, 1, 8, 64, true, 0},
        {48000, 2, 24, 192, true, 0},
        {32000, 1, 32, 64, true, 0},
        {11025, 2, 16, 64, true, 0},
        {24000, 2, 16, 8, false, 0},
        // Input of exactly two passes: the last full pass must leave something for the END
        // pass, or the stream is never flushed.
        {44100, 2, 16, 128, true, 32768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" +
                     std::to_string(c.bits) + "/" + std::to_string(c.kbps));
        // The usual length is half a second and 777 samples, 22,827 at 44100 Hz. It does not fill
        // whole frames, so the padding stored in the tag has to be right for the decoders to
        // return the exact count. The last case asks for 32,768 samples, 131,072 bytes of PCM.
        const uint32_t n = c.samples ? c.samples : c.rate / 2 + 777;
        Bytes pcm = pcm_of_width(make_signal(c.channels, c.rate, n), c.bits);
        WAVEFORMATEX src = pcm_format(c.channels, c.rate, c.bits);
        MPEGLAYER3WAVEFORMAT dst = mp3_format(c.channels, c.rate, c.kbps);
        Bytes encoded[2];
        Bytes tag;
        // Encodes the same input twice, on new driver instances, first in large passes and then
        // with random sizes. The two streams are compared after the loop.
        for (int pass = 0; pass < 2; pass++) {
            DriverInstance inst;
            Stream s(inst.id, &src, sizeof src, &dst.wfx, sizeof dst);
            ASSERT_EQ(s.open_status, MMSYSERR_NOERROR);
            // Before an encoding is finished there is no tag to give. The driver must say so and
            // also set the size to 0, even though the buffer offered room for 100 bytes.
            DWORD none = 100;
            Bytes none_buf(100);
            EXPECT_EQ((MMRESULT)l3_proc()(inst.id, nullptr, L3CODEC_MSG_GET_TAG_FRAME,
                                          (LPARAM)none_buf.data(), (LPARAM)&none),
                      ACMERR_NOTPOSSIBLE); // nothing flushed yet
            EXPECT_EQ(none, 0u);
            // With a frame size of 1 the random mode offers destinations of 1 to 1002 bytes.
            // Finished frames often don't fit, so the encoder has to keep output over for later
            // calls. Passes ignore the value and offer 4 MiB.
            DriveResult r = drive(s, pcm, pass ? DRIVE_RANDOM : DRIVE_PASSES, 1, 11);
            ASSERT_TRUE(r.ok) << r.why;
            EXPECT_EQ(r.consumed, pcm.size());
            encoded[pass] = r.out;
            // Too small on purpose: the driver must refuse and put the needed size in its place,
            // with which the buffer is then allocated and asked for again.
            DWORD size = 10;
            Bytes buf(10);
            MMRESULT st = (MMRESULT)l3_proc()(inst.id, nullptr, L3CODEC_MSG_GET_TAG_FRAME,
                                              (LPARAM)buf.data(), (LPARAM)&size);
            // Without a tag the answer stays the same after flushing as before it.
            if (!c.tag) {
                EXPECT_EQ(st, ACMERR_NOTPOSSIBLE);
                EXPECT_EQ(size, 0u);
                continue;
            }
            ASSERT_EQ(st, MMSYSERR_INVALPARAM);
            buf.resize(size);
            ASSERT_EQ((MMRESULT)l3_proc()(inst.id, nullptr, L3CODEC_MSG_GET_TAG_FRAME,
                                          (LPARAM)buf.data(), (LPARAM)&size),
                      MMSYSERR_NOERROR);
            EXPECT_EQ(size, buf.size());
            tag = buf;
        }
        ASSERT_TRUE(encoded[0] == encoded[1]);
        Bytes mp3 = encoded[0];
        std::vector<Frame> frames = frames_of(mp3, 0);
        ASSERT_GT(frames.size(), 2u);
        // The stream must be a chain of whole frames up to its last byte, with no remainder behind
        // the final frame.
        EXPECT_EQ(frames.back().offset + frames.back().size, mp3.size());
        // Decoders can't know the original length without the tag, so the exact counts below are
        // checked for tagged streams only.
        if (!c.tag)
            continue;
        ASSERT_EQ(frames[0].size, tag.size());
        memcpy(mp3.data(), tag.data(), tag.size());
        std::string path = temp_dir() + "/enc" + std::to_string(c.rate) + ".mp3";
        write_file(path, mp3);
        // The three decoders all write 16-bit samples here, whatever the width of the encoder's
        // input.
        uint64_t frame_bytes = (uint64_t)2 * c.channels;
        EXPECT_EQ(output_bytes("ffmpeg -v error -i '" + path + "' -f s16le -"), n * frame_bytes);
        EXPECT_EQ(output_bytes("mpg123 -q -s '" + path + "'"), n * frame_bytes);
        DriveResult r = decode(mp3, c.rate, c.channels, c.channels, 16, DRIVE_PASSES);
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_EQ(r.out.size(), n * frame_bytes);
    }
}

// ---- formats -------------------------------------------------------------------------------

MMRESULT list_format(DWORD_PTR inst, const WAVEFORMATEX *src, DWORD tag, DWORD index, Bytes &out,
                     DWORD *support)
{
    // The buffer is larger than the 30 bytes offered and filled with a marker, so that a caller
    // can see whether the driver wrote behind the record. A refused index returns an error status,
    // which the tests use as the end of the list.
    out.assign(64, 0xEE);
    ACMDRVFORMATLIST fl;
    memset(&fl, 0, sizeof fl);
    fl.cbStruct = sizeof fl;
    fl.pwfxSrc = (LPWAVEFORMATEX)src;
    fl.cbwfxSrc = sizeof(WAVEFORMATEX);
    fl.dwFormatTag = tag;
    fl.dwIndex = index;
    fl.pwfx = (LPWAVEFORMATEX)out.data();
    fl.cbwfx = 30;
    MMRESULT r = (MMRESULT)l3_proc()(inst, nullptr, ACMDM_FORMAT_LIST, (LPARAM)&fl, 0);
    *support = fl.fdwSupport;
    return r;
}

TEST(Formats, Mp3FormatsForPcmHighestBitRateFirst)
{
    struct Case {
        uint32_t rate;
        int channels, bits;
        int first_kbps, last_kbps;
        // The unpadded size, rounded down: 144 * 320000 / 44100 gives 1044, and 72 * 160000 /
        // 22050 gives 522.
        uint16_t first_block; // frame size at the highest bit rate
    } cases[] = {
        {44100, 2, 16, 320, 32, 1044}, {48000, 1, 8, 320, 32, 960}, {32000, 2, 24, 320, 32, 1440},
        {22050, 1, 32, 160, 8, 522},   {24000, 2, 16, 160, 8, 480}, {16000, 1, 16, 160, 8, 720},
        {11025, 2, 16, 160, 8, 1044},  {8000, 1, 8, 160, 8, 1440},  {12000, 2, 16, 160, 8, 960},
    };
    DriverInstance inst;
    for (const Case &c : cases) {
        WAVEFORMATEX pcm = pcm_format(c.channels, c.rate, c.bits);
        Bytes f;
        DWORD support, prev = 0xFFFFFFFF;
        int count = 0;
        // Asking with the unknown tag means any format. It must give the same list as asking for
        // Layer-3 by name.
        for (DWORD tag : {(DWORD)WAVE_FORMAT_MPEGLAYER3, (DWORD)WAVE_FORMAT_UNKNOWN}) {
            count = 0;
            for (DWORD i = 0; list_format(inst.id, &pcm, tag, i, f, &support) == MMSYSERR_NOERROR;
                 i++) {
                MPEGLAYER3WAVEFORMAT m;
                memcpy(&m, f.data(), sizeof m);
                EXPECT_EQ(f[30], 0xEE); // nothing beyond the record
                EXPECT_EQ(support, ACMDRIVERDETAILS_SUPPORTF_CODEC);
                EXPECT_EQ(m.wfx.wFormatTag, WAVE_FORMAT_MPEGLAYER3);
                EXPECT_EQ(m.wfx.nChannels, c.channels);
                EXPECT_EQ(m.wfx.nSamplesPerSec, c.rate);
                EXPECT_EQ(m.wfx.nBlockAlign, 1);
                EXPECT_EQ(m.wfx.wBitsPerSample, 0);
                EXPECT_EQ(m.wfx.cbSize, 12);
                EXPECT_EQ(m.wID, MPEGLAYER3_ID_MPEG);
                EXPECT_EQ(m.nFramesPerBlock, 1);
                EXPECT_EQ(m.nCodecDelay, 1105);
                // Strictly descending, which is what the search under a byte-rate ceiling depends
                // on: its first match is then the best one. prev starts above any rate and is set
                // back for the second tag.
                EXPECT_LT(m.wfx.nAvgBytesPerSec, prev);
                prev = m.wfx.nAvgBytesPerSec;
                uint32_t kbps = m.wfx.nAvgBytesPerSec / 125;
                if (i == 0) {
                    EXPECT_EQ(kbps, (uint32_t)c.first_kbps) << c.rate;
                    EXPECT_EQ(m.nBlockSize, c.first_block) << c.rate;
                }
                if (tag == WAVE_FORMAT_MPEGLAYER3 && i == 13) {
                    EXPECT_EQ(kbps, (uint32_t)c.last_kbps);
                }
                count++;
            }
            // MPEG defines 14 fixed Layer III bit rates for each of the two tables, so the last
            // index is 13.
            EXPECT_EQ(count, 14) << c.rate;
            prev = 0xFFFFFFFF;
        }
        // From PCM the driver offers Layer-3 only; it does not convert between PCM formats.
        EXPECT_EQ(list_format(inst.id, &pcm, WAVE_FORMAT_PCM, 0, f, &support), ACMERR_NOTPOSSIBLE);
    }
}

TEST(Formats, PcmFormatsForMp3AndSuggestion)
{
    DriverInstance inst;
    MPEGLAYER3WAVEFORMAT m = mp3_format(1, 22050, 64);
    Bytes f;
    DWORD support;
    // The order in which the widths are listed. 16 bits comes first, and it is also what the
    // suggestion below fills in.
    const int widths[] = {16, 8, 24, 32};
    for (DWORD i = 0; i < 4; i++) {
        ASSERT_EQ(list_format(inst.id, &m.wfx, WAVE_FORMAT_PCM, i, f, &support), MMSYSERR_NOERROR);
        WAVEFORMATEX p;
        memcpy(&p, f.data(), sizeof p);
        WAVEFORMATEX want = pcm_format(1, 22050, widths[i]);
        EXPECT_EQ(memcmp(&p, &want, sizeof p), 0) << i;
    }
    // Four widths are listed, so index 4 is past the end. Layer-3 to Layer-3 is refused from the
    // first index on.
    EXPECT_EQ(list_format(inst.id, &m.wfx, WAVE_FORMAT_PCM, 4, f, &support), ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(list_format(inst.id, &m.wfx, WAVE_FORMAT_MPEGLAYER3, 0, f, &support),
              ACMERR_NOTPOSSIBLE);

    // Only tag, channels and rate are given, and the driver completes the rest. The request record
    // points at dst, so changing the rate further down is enough to ask again.
    WAVEFORMATEX dst;
    memset(&dst, 0, sizeof dst);
    dst.wFormatTag = WAVE_FORMAT_PCM;
    dst.nChannels = 1;
    dst.nSamplesPerSec = 22050;
    ACMDRVFORMATSUGGEST fs = {sizeof fs, 0x70000, &m.wfx, sizeof m, &dst, sizeof dst};
    ASSERT_EQ((MMRESULT)l3_proc()(inst.id, nullptr, ACMDM_FORMAT_SUGGEST, (LPARAM)&fs, 0),
              MMSYSERR_NOERROR);
    WAVEFORMATEX want = pcm_format(1, 22050, 16);
    EXPECT_EQ(memcmp(&dst, &want, sizeof dst), 0);
    // Twice the source's rate. The driver does not resample, so it has nothing to suggest.
    dst.nSamplesPerSec = 44100;
    EXPECT_EQ((MMRESULT)l3_proc()(inst.id, nullptr, ACMDM_FORMAT_SUGGEST, (LPARAM)&fs, 0),
              ACMERR_NOTPOSSIBLE);

    // The largest format is the Layer-3 one, 18 + 12 bytes. Callers allocate their format buffers
    // by this number.
    DWORD size = 0;
    EXPECT_EQ((MMRESULT)l3_proc()(inst.id, nullptr, ACMDM_FORMAT_MAX_SIZE, (LPARAM)&size, 0),
              MMSYSERR_NOERROR);
    EXPECT_EQ(size, 30u);
    ACMDRIVERDETAILSA dd;
    memset(&dd, 0, sizeof dd);
    dd.cbStruct = sizeof dd;
    EXPECT_EQ((MMRESULT)l3_proc()(inst.id, nullptr, ACMDM_DRIVER_DETAILS, (LPARAM)&dd, 0),
              MMSYSERR_NOERROR);
    EXPECT_EQ(dd.fdwSupport, ACMDRIVERDETAILS_SUPPORTF_CODEC);
}

// Formats that no MPEG version carries, or that do not describe themselves consistently,
// are neither listed nor opened; neither is a rate change.
TEST(Formats, RefusedFormatsAndStreams)
{
    DriverInstance inst;
    Bytes f;
    DWORD support;
    // In turn: a rate MPEG does not have, three channels, a width of 12 bits and a rate above the
    // MPEG-1 range. The 12-bit format is consistent in itself, with a block of 3 bytes, so it is
    // the width that must be refused.
    WAVEFORMATEX bad[] = {pcm_format(2, 44000, 16), pcm_format(3, 44100, 16),
                          pcm_format(2, 44100, 12), pcm_format(2, 96000, 16)};
    for (const WAVEFORMATEX &p : bad)
        EXPECT_EQ(list_format(inst.id, &p, WAVE_FORMAT_MPEGLAYER3, 0, f, &support),
                  ACMERR_NOTPOSSIBLE);
    WAVEFORMATEX odd_align = pcm_format(2, 44100, 16);
    // Stereo 16-bit needs 4 bytes per block. The other fields are valid, which leaves the
    // contradiction as the reason to refuse.
    odd_align.nBlockAlign = 3;
    EXPECT_EQ(list_format(inst.id, &odd_align, WAVE_FORMAT_MPEGLAYER3, 0, f, &support),
              ACMERR_NOTPOSSIBLE);

    struct Open {
        MPEGLAYER3WAVEFORMAT mp3;
        WAVEFORMATEX pcm;
        bool encode;
    } opens[] = {
        {mp3_format(2, 44100, 128), pcm_format(2, 48000, 16), false}, // rate change
        {mp3_format(2, 44100, 128), pcm_format(2, 44100, 12), false},
        {mp3_format(2, 44100, 100), pcm_format(2, 44100, 16), true}, // no such bit rate
        {mp3_format(1, 44100, 128), pcm_format(2, 44100, 16), true}, // channel change
        {mp3_format(2, 22050, 192), pcm_format(2, 22050, 16), true}, // not an MPEG-2 rate
    };
    for (Open &o : opens) {
        // The flag decides which of the two formats is the source. Both sizes are swapped along
        // with the pointers.
        Stream s(inst.id, o.encode ? &o.pcm : &o.mp3.wfx, o.encode ? sizeof o.pcm : sizeof o.mp3,
                 o.encode ? &o.mp3.wfx : &o.pcm, o.encode ? sizeof o.mp3 : sizeof o.pcm);
        EXPECT_EQ(s.open_status, ACMERR_NOTPOSSIBLE);
    }
}

TEST(Module, ExportsDriverProcOnly)
{
    void *h = dlopen(HALVEX_BUILD_DIR "/L3CODECP.ACM", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dlsym(h, "DriverProc"), nullptr);
    // The name is looked up plain and in its C++ mangled form, because an exported C++ function
    // would appear only under the mangled one.
    EXPECT_EQ(dlsym(h, "l3_parse_header"), nullptr);
    EXPECT_EQ(dlsym(h, "_Z15l3_parse_headerPKhP8L3Header"), nullptr);
    // Nor the functions of the format library linked into it.
    EXPECT_EQ(dlsym(h, "_Z17mpeg_parse_headerPKhmP10MpegHeader"), nullptr);
    // Gives back this handle's reference alone. If l3_proc() has loaded the module as well, it
    // stays in memory.
    dlclose(h);
}

} // namespace

namespace {
// Corrupted bytes anywhere (headers included) cost frames, never the stream: every call
// succeeds, all input is taken, and the result does not depend on the call sizes.
TEST(Decode, CorruptedStreamsDecodeWhatIsLeft)
{
    for (const char *name : {"cbr44s", "vbr44s", "m2_22m", "free44s", "m25_11s"}) {
        const StreamCase &s = stream_case(name);
        // A copy, because the cached stream is shared with other tests and must stay as encoded.
        Bytes mp3 = stream_bytes(s);
        std::mt19937 rng(42);
        for (int k = 0; k < 300; k++)
            mp3[rng() % mp3.size()] = (uint8_t)rng();
        // Holds the output of the passes, which come first in the list below; the other two modes
        // are compared with it. No outside reference is used, since another decoder may treat the
        // damage differently.
        Bytes first;
        for (DriveMode mode : {DRIVE_PASSES, DRIVE_RANDOM, DRIVE_ONE_FRAME}) {
            DriveResult r = decode(mp3, s.rate, s.channels, s.channels, 16, mode, 9);
            ASSERT_TRUE(r.ok) << name << ": " << r.why;
            EXPECT_EQ(r.consumed, mp3.size());
            // At least nine tenths of the original length must come out, for cbr44s 198,450 of
            // 220,500 samples. The lost part stays small although 300 bytes are hit.
            EXPECT_GT(r.out.size() / 2 / s.channels, s.samples * 9 / 10) << name;
            if (mode == DRIVE_PASSES)
                first = r.out;
            else
                EXPECT_TRUE(r.out == first) << name << " mode " << mode;
        }
    }
}
} // namespace

namespace {
// The sizes a stream names for a source length hold what one call with that much input gives.
TEST(Formats, StreamSizeHoldsOnePassOfOutput)
{
    for (const char *name : {"cbr44s", "m25_8m", "vbr44s"}) {
        const StreamCase &c = stream_case(name);
        const Bytes &mp3 = stream_bytes(c);
        DriverInstance inst;
        MPEGLAYER3WAVEFORMAT src = mp3_format(c.channels, c.rate, 128);
        WAVEFORMATEX dst = pcm_format(c.channels, c.rate, 16);
        Stream s(inst.id, &src.wfx, sizeof src, &dst, sizeof dst);
        // Asks how much room the output of the whole file needs when it is given in one call, and
        // the buffer is then made exactly that large.
        ACMDRVSTREAMSIZE sz = {sizeof sz, ACM_STREAMSIZEF_SOURCE, (DWORD)mp3.size(), 0};
        ASSERT_EQ(
            (MMRESULT)l3_proc()(inst.id, nullptr, ACMDM_STREAM_SIZE, (LPARAM)&s.si, (LPARAM)&sz),
            MMSYSERR_NOERROR);
        Bytes out(sz.cbDstLength);
        uint32_t used, produced;
        ASSERT_EQ(s.convert(mp3.data(), (uint32_t)mp3.size(), out.data(), (uint32_t)out.size(),
                            ACM_STREAMCONVERTF_END, &used, &produced),
                  MMSYSERR_NOERROR);
        // A decoder without enough room leaves input unused, so taking everything shows that the
        // named size was sufficient.
        EXPECT_EQ(used, mp3.size()) << name;
    }
    DriverInstance inst;
    WAVEFORMATEX src = pcm_format(2, 44100, 16);
    // The highest bit rate gives the largest encoded output. The input of 16,384 stereo samples is
    // 65,536 bytes, one full pass, and END adds what the flush brings out.
    MPEGLAYER3WAVEFORMAT dst = mp3_format(2, 44100, 320);
    Stream s(inst.id, &src, sizeof src, &dst.wfx, sizeof dst);
    std::vector<int16_t> sig = make_signal(2, 44100, 16384);
    Bytes pcm((uint8_t *)sig.data(), (uint8_t *)sig.data() + sig.size() * 2);
    ACMDRVSTREAMSIZE sz = {sizeof sz, ACM_STREAMSIZEF_SOURCE, (DWORD)pcm.size(), 0};
    ASSERT_EQ((MMRESULT)l3_proc()(inst.id, nullptr, ACMDM_STREAM_SIZE, (LPARAM)&s.si, (LPARAM)&sz),
              MMSYSERR_NOERROR);
    Bytes out(sz.cbDstLength);
    uint32_t used, produced;
    ASSERT_EQ(s.convert(pcm.data(), (uint32_t)pcm.size(), out.data(), (uint32_t)out.size(),
                        ACM_STREAMCONVERTF_END, &used, &produced),
              MMSYSERR_NOERROR);
    EXPECT_EQ(used, pcm.size());
    // Some room must be left over. A completely filled destination could mean that the encoder
    // still held output back.
    EXPECT_LT(produced, sz.cbDstLength);
}
} // namespace

namespace {
// Free format: junk right behind the tag frame hides that frame's size; the frame is passed
// over and the stream decodes from its first audio frame, without gapless trimming.
TEST(Decode, FreeFormatTagFrameFollowedByJunk)
{
    const StreamCase &s = stream_case("free44s");
    const Bytes &mp3 = stream_bytes(s);
    // The distance to the second header is the length of the tag frame. A free-format header
    // carries no bit rate, so this distance is the only way to learn the size, and the junk
    // inserted behind the frame takes it away.
    uint32_t d = 21;
    while (!(mp3[d] == mp3[0] && mp3[d + 1] == mp3[1] && (mp3[d + 2] & 0xFC) == (mp3[2] & 0xFC)))
        d++;
    Bytes audio(mp3.begin() + d, mp3.end());
    Bytes dirty(mp3.begin(), mp3.begin() + d);
    Bytes junk = random_bytes(900, 5);
    dirty.insert(dirty.end(), junk.begin(), junk.end());
    dirty.insert(dirty.end(), audio.begin(), audio.end());
    // The reference starts at the first audio frame and has no tag, so it contains the encoder's
    // delay and padding. That makes it longer than the original signal, which the next line
    // checks.
    Bytes ref = reference_decode(audio, 2, 44100, 16);
    ASSERT_GT(ref.size(), (size_t)s.samples * 4);
    DriveResult r = decode(dirty, 44100, 2, 2, 16, DRIVE_RANDOM);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_TRUE(r.out == ref);
}
} // namespace
