/* The built-in PCM driver, through the codec manager. */
#include <gtest/gtest.h>

#include <math.h>

#include "acm_builtin_util.h"

namespace {

// Checks the built-in PCM driver through the acm calls: which target formats it lists, suggests
// and refuses, which bytes its conversions yield, and how much of a buffer each call uses. Tests
// about formats open the driver by name and must close that handle. Tests about bytes go through
// convert_all, which opens its stream with a null driver handle and so leaves the choice of driver
// to the manager. The expected tables all follow one rule: one end of a conversion is 16-bit PCM,
// with the same rate and channel count on both ends. One test also runs A-law and mu-law streams
// through the same helper.
const DWORD codec_and_converter =
    ACMDRIVERDETAILS_SUPPORTF_CODEC | ACMDRIVERDETAILS_SUPPORTF_CONVERTER;

// One expected list entry. `sub` is compared only when the tag is WAVE_FORMAT_EXTENSIBLE, so it
// stays 0 in the other rows.
struct Expected {
    WORD tag;
    WORD bits;
    DWORD sub; /* extensible sub-format */
};

// Results are compared by index, so the order of the listed targets is checked along with the
// targets themselves. An MP3 tag must give an empty list rather than fall back to PCM.
TEST(PcmDriver, ListsTheTargetsOfSixteenBitPcm)
{
    HACMDRIVER had = open_builtin("PCM");
    ASSERT_NE(had, nullptr);
    WAVEFORMATEX ref = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 16);
    ref.cbSize = 0xBEEF; /* never read for PCM */
    struct Case {
        DWORD tag;
        std::vector<Expected> want;
    } cases[] = {
        {WAVE_FORMAT_PCM, {{1, 8, 0}, {1, 16, 0}, {1, 24, 0}, {1, 32, 0}}},
        {WAVE_FORMAT_IEEE_FLOAT, {{3, 32, 0}, {3, 64, 0}}},
        {WAVE_FORMAT_EXTENSIBLE,
         {{0xFFFE, 16, 1}, {0xFFFE, 24, 1}, {0xFFFE, 32, 1}, {0xFFFE, 32, 3}}},
        {WAVE_FORMAT_MPEGLAYER3, {}},
    };
    for (const Case &c : cases) {
        Listed l = list_formats(had, &ref, 18, c.tag);
        // Fatal on purpose: the loop below indexes l.formats and l.support by the expected count.
        ASSERT_EQ(l.formats.size(), c.want.size()) << "tag " << c.tag;
        for (size_t i = 0; i < c.want.size(); i++) {
            const WAVEFORMATEX *w = (const WAVEFORMATEX *)l.formats[i].data();
            EXPECT_EQ(w->wFormatTag, c.want[i].tag);
            EXPECT_EQ(w->wBitsPerSample, c.want[i].bits);
            EXPECT_EQ(w->nChannels, 2);
            EXPECT_EQ(w->nSamplesPerSec, 44100u);
            // Block and byte rate must be worked out for the target, not copied from the
            // reference: at 24 bits a stereo block is 2 * 24 / 8 = 6 bytes, so 264600 bytes per
            // second instead of 176400.
            EXPECT_EQ(w->nBlockAlign, 2 * c.want[i].bits / 8);
            EXPECT_EQ(w->nAvgBytesPerSec, 44100u * w->nBlockAlign);
            EXPECT_EQ(l.support[i], codec_and_converter);
            if (c.want[i].tag == WAVE_FORMAT_EXTENSIBLE) {
                ASSERT_EQ(l.formats[i].size(), sizeof(WAVEFORMATEXTENSIBLE));
                const WAVEFORMATEXTENSIBLE *e = (const WAVEFORMATEXTENSIBLE *)w;
                // The listed extensible formats have no padding bits: valid bits equal the
                // container size, even for 24 in 24.
                EXPECT_EQ(e->Samples.wValidBitsPerSample, c.want[i].bits);
                EXPECT_EQ(e->SubFormat.Data1, c.want[i].sub);
                EXPECT_EQ(e->SubFormat.Data3, 0x10);
                // 3 is front left plus front right, the plain stereo layout.
                EXPECT_EQ(e->dwChannelMask, 3u);
            } else {
                // The reference carried 0xBEEF here, so a 0 shows that the field was set and not
                // copied over.
                EXPECT_EQ(w->cbSize, 0);
            }
        }
    }

    /* Other references list 16-bit PCM only. */
    WAVEFORMATEX pcm24 = make_wfx(WAVE_FORMAT_PCM, 1, 48000, 24);
    WAVEFORMATEXTENSIBLE fext = make_ext(1, 48000, 32, 32, WAVE_FORMAT_IEEE_FLOAT);
    const void *refs[] = {&pcm24, &fext};
    const DWORD sizes[] = {18, sizeof fext};
    for (int r = 0; r < 2; r++) {
        Listed to_pcm = list_formats(had, refs[r], sizes[r], WAVE_FORMAT_PCM);
        ASSERT_EQ(to_pcm.formats.size(), 1u);
        WAVEFORMATEX want = make_wfx(WAVE_FORMAT_PCM, 1, 48000, 16);
        // Compares all 18 bytes of the record, so the derived block and byte rate and a zero
        // cbSize are covered too.
        EXPECT_EQ(memcmp(to_pcm.formats[0].data(), &want, 18), 0);
        EXPECT_EQ(list_formats(had, refs[r], sizes[r], WAVE_FORMAT_IEEE_FLOAT).formats.size(), 0u);
    }
    acmDriverClose(had, 0);
}

/* Every listed target of 16-bit PCM converts back to the very same bytes. */
TEST(PcmDriver, SixteenBitRoundTripsAreExact)
{
    HACMDRIVER had = open_builtin("PCM");
    ASSERT_NE(had, nullptr);
    WAVEFORMATEX pcm16 = make_wfx(WAVE_FORMAT_PCM, 2, 32000, 16);
    // The same input serves every target, so any difference in `back` comes from the conversion
    // pair.
    std::vector<BYTE> in = s16_bytes(test_samples(4000));
    for (DWORD tag : {WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_EXTENSIBLE}) {
        Listed l = list_formats(had, &pcm16, 18, tag);
        for (const auto &target : l.formats) {
            const WAVEFORMATEX *t = (const WAVEFORMATEX *)target.data();
            if (t->wBitsPerSample == 8)
                continue; /* narrower: lossy */
            bool ok1, ok2;
            // Steps of 1 MiB exceed the input, so the whole stream is offered in a single call.
            // Splitting into small calls is covered by a separate test.
            std::vector<BYTE> mid = convert_all(&pcm16, t, in, 1 << 20, 1 << 20, &ok1);
            ASSERT_TRUE(ok1);
            // Two input bytes make one sample, which becomes one container of the target: 24-bit
            // output is 3 bytes for each 2 of input.
            EXPECT_EQ(mid.size(), in.size() / 2 * (t->wBitsPerSample / 8));
            std::vector<BYTE> back = convert_all(t, &pcm16, mid, 1 << 20, 1 << 20, &ok2);
            ASSERT_TRUE(ok2);
            EXPECT_EQ(back, in) << "tag " << t->wFormatTag << " bits " << t->wBitsPerSample;
        }
    }
    /* 8-bit is exact the other way round. */
    WAVEFORMATEX pcm8 = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 8);
    WAVEFORMATEX mono16 = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 16);
    // Covers all 256 sample values. Widening puts the value, less its 0x80 offset, in the high
    // byte and narrowing takes that byte back: 0xFF becomes 0x7F00 (32512) and then 0xFF again.
    std::vector<BYTE> all8(256);
    for (int i = 0; i < 256; i++)
        all8[i] = (BYTE)i;
    bool ok1, ok2;
    std::vector<BYTE> wide = convert_all(&pcm8, &mono16, all8, 4096, 4096, &ok1);
    std::vector<BYTE> narrow = convert_all(&mono16, &pcm8, wide, 4096, 4096, &ok2);
    ASSERT_TRUE(ok1 && ok2);
    EXPECT_EQ(narrow, all8);
    acmDriverClose(had, 0);
}

// Copies the floats bit for bit, so NAN and INFINITY reach the driver unchanged.
std::vector<BYTE> float_bytes(const std::vector<float> &v)
{
    std::vector<BYTE> b(v.size() * 4);
    memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(PcmDriver, NarrowingTruncatesAndFloatRoundsAndClips)
{
    WAVEFORMATEX mono16 = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 16);
    WAVEFORMATEX pcm8 = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 8);
    WAVEFORMATEX pcm24 = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 24);
    WAVEFORMATEX pcm32 = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 32);
    WAVEFORMATEX f32 = make_wfx(WAVE_FORMAT_IEEE_FLOAT, 1, 8000, 32);
    WAVEFORMATEX f64 = make_wfx(WAVE_FORMAT_IEEE_FLOAT, 1, 8000, 64);
    // Arguments are container then valid bits: 12 valid in 16, and 20 valid in 24.
    WAVEFORMATEXTENSIBLE ext12 = make_ext(1, 8000, 16, 12, WAVE_FORMAT_PCM);
    WAVEFORMATEXTENSIBLE ext20 = make_ext(1, 8000, 24, 20, WAVE_FORMAT_PCM);
    // At a scale of 32768, 1.0 lands on 32768, one above the 16-bit maximum, and must clip to
    // 32767. 0.75 gives exactly 24576.
    double d[3] = {1.0, -1.0 - 1e-9, 0.75};
    std::vector<BYTE> f64in(sizeof d);
    memcpy(f64in.data(), d, sizeof d);
    // Conversions down to 16-bit. Integer sources keep the top 16 bits: the 24-bit value 0x000080
    // is half a step and still gives 0, where rounding would give 1. Floats round to nearest, so
    // 0.6 of a step gives 1 and 100.4 gives 100; NAN becomes 0. Bits below the valid ones are
    // cleared: 0x1237 with 12 valid bits reads as 0x1230, and 0xFFFF as 0xFFF0, which is -16.
    struct Case {
        const char *what;
        const WAVEFORMATEX *src;
        std::vector<BYTE> in;
        std::vector<int16_t> want;
    } cases[] = {
        {"8-bit", &pcm8, {0x00, 0x80, 0xFF, 0x7F}, {-32768, 0, 32512, -256}},
        {"24-bit",
         &pcm24,
         {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00},
         {32767, -32768, -1, 0}},
        {"32-bit",
         &pcm32,
         {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x00},
         {32767, -1, 0}},
        {"float",
         &f32,
         float_bytes({1.0f, -1.0f, 2.0f, -3.0f, NAN, 0.6f / 32768, -0.6f / 32768, 100.4f / 32768,
                      32767.4f / 32768, INFINITY}),
         {32767, -32768, 32767, -32768, 0, 1, -1, 100, 32767, 32767}},
        {"double", &f64, f64in, {32767, -32768, 24576}},
        {"extensible 12 in 16", &ext12.Format, {0x37, 0x12, 0xFF, 0xFF}, {0x1230, -16}},
        {"extensible 20 in 24", &ext20.Format, {0xFF, 0x34, 0x12}, {0x1234}},
    };
    for (const Case &c : cases) {
        bool ok;
        // 64 bytes hold each input and output of these tables, the longest being ten floats at 40
        // bytes.
        std::vector<BYTE> out = convert_all(c.src, &mono16, c.in, 64, 64, &ok);
        ASSERT_TRUE(ok) << c.what;
        EXPECT_EQ(s16_values(out), c.want) << c.what;
    }

    // The opposite direction, from 16-bit. For 8-bit the high byte is kept and offset by 0x80:
    // 0x1234 gives 0x12 + 0x80 = 0x92, and -1 gives 0x7F. 24-bit gains a zero low byte, and 12
    // valid bits clear the low four, so 32767 is stored as 0x7FF0.
    struct Enc {
        const WAVEFORMATEX *dst;
        std::vector<BYTE> want;
    } encs[] = {
        {&pcm8, {0x92, 0x7F, 0x00, 0xFF}},
        {&pcm24, {0x00, 0x34, 0x12, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00, 0xFF, 0x7F}},
        {&f32, float_bytes({0x1234 / 32768.0f, -1 / 32768.0f, -1.0f, 32767 / 32768.0f})},
        {&ext12.Format, {0x30, 0x12, 0xF0, 0xFF, 0x00, 0x80, 0xF0, 0x7F}},
    };
    std::vector<BYTE> in = s16_bytes({0x1234, -1, -32768, 32767});
    for (const Enc &e : encs) {
        bool ok;
        std::vector<BYTE> out = convert_all(&mono16, e.dst, in, 64, 64, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(out, e.want) << "to tag " << e.dst->wFormatTag << " bits "
                               << e.dst->wBitsPerSample;
    }
}

// A source frame is 4 bytes and a destination frame 6, so every count below is a multiple of
// those, except where the end flag discards a remainder.
TEST(PcmDriver, ConsumesWholeFramesOnlyAndNeverLoops)
{
    WAVEFORMATEX s16 = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 16);
    WAVEFORMATEX s24 = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 24);
    HACMSTREAM has;
    ASSERT_EQ(acmStreamOpen(&has, nullptr, &s16, &s24, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
              MMSYSERR_NOERROR);
    DWORD n = 0;
    // Sizes round down to whole frames both ways: 41 source bytes hold 10 frames, hence 60 bytes
    // out; 65 bytes of room also hold 10 frames, hence 40 bytes in.
    EXPECT_EQ(acmStreamSize(has, 41, &n, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    EXPECT_EQ(n, 60u);
    EXPECT_EQ(acmStreamSize(has, 65, &n, ACM_STREAMSIZEF_DESTINATION), MMSYSERR_NOERROR);
    EXPECT_EQ(n, 40u);

    BYTE in[40], out[64];
    for (int i = 0; i < 40; i++)
        in[i] = (BYTE)i;
    // The used counts follow the smaller of frames offered and frames of room: 20 bytes of room
    // hold 3 frames, so 12 of 40 source bytes are taken. The end flag lets the driver swallow a
    // trailing partial frame (10 used instead of 8), but not whole frames that found no room.
    struct Case {
        DWORD src, dst, flags, used_src, used_dst;
    } cases[] = {
        {40, 20, ACM_STREAMCONVERTF_BLOCKALIGN, 12, 18}, /* output room for 3 frames */
        {10, 64, 0, 8, 12},                              /* 2.5 frames offered */
        {10, 64, ACM_STREAMCONVERTF_END, 10, 12}, /* the partial frame is dropped at the end */
        {40, 5, ACM_STREAMCONVERTF_END, 0, 0},    /* no room for one frame */
        {3, 64, 0, 0, 0},                         /* less than one frame */
    };
    for (const Case &c : cases) {
        ACMSTREAMHEADER h = make_header(in, c.src, out, c.dst);
        ASSERT_EQ(acmStreamPrepareHeader(has, &h, 0), MMSYSERR_NOERROR);
        // A call that can move no frame still succeeds with both counts at 0, so callers have to
        // detect a lack of progress themselves, as convert_all does by counting stalls.
        EXPECT_EQ(acmStreamConvert(has, &h, c.flags), MMSYSERR_NOERROR);
        EXPECT_EQ(h.cbSrcLengthUsed, c.used_src) << c.src << "/" << c.dst;
        EXPECT_EQ(h.cbDstLengthUsed, c.used_dst) << c.src << "/" << c.dst;
        acmStreamUnprepareHeader(has, &h, 0);
    }
    acmStreamClose(has, 0);
}

/* The same bytes whether a stream is converted in one call or in many small ones. */
TEST(BuiltinStreams, SmallCallsGiveTheSameBytesAsOneCall)
{
    WAVEFORMATEX s16 = make_wfx(WAVE_FORMAT_PCM, 2, 22050, 16);
    WAVEFORMATEX s24 = make_wfx(WAVE_FORMAT_PCM, 2, 22050, 24);
    WAVEFORMATEX f32 = make_wfx(WAVE_FORMAT_IEEE_FLOAT, 2, 22050, 32);
    WAVEFORMATEX alaw = make_wfx(WAVE_FORMAT_ALAW, 2, 22050, 8);
    WAVEFORMATEX mulaw = make_wfx(WAVE_FORMAT_MULAW, 2, 22050, 8);
    std::vector<BYTE> pcm = s16_bytes(test_samples(3001 * 2));
    bool ok;
    // The decoding cases need input in their own source format, so it is produced here from the
    // same samples.
    std::vector<BYTE> as24 = convert_all(&s16, &s24, pcm, 1 << 20, 1 << 20, &ok);
    std::vector<BYTE> asf = convert_all(&s16, &f32, pcm, 1 << 20, 1 << 20, &ok);
    std::vector<BYTE> asmu = convert_all(&s16, &mulaw, pcm, 1 << 20, 1 << 20, &ok);
    struct Case {
        const WAVEFORMATEX *src, *dst;
        const std::vector<BYTE> *in;
    } cases[] = {
        {&s16, &s24, &pcm},  {&s24, &s16, &as24},   {&f32, &s16, &asf},
        {&s16, &alaw, &pcm}, {&mulaw, &s16, &asmu},
    };
    for (const Case &c : cases) {
        bool ok1, ok2;
        std::vector<BYTE> whole = convert_all(c.src, c.dst, *c.in, 1 << 20, 1 << 20, &ok1);
        // Neither 37 nor 29 is a multiple of any frame size used here, so the calls keep ending
        // inside a frame. For 16 to 24-bit the output limits each call to 4 frames (24 of 29
        // bytes); for float to 16-bit the source does (32 of 37 bytes).
        std::vector<BYTE> pieces = convert_all(c.src, c.dst, *c.in, 37, 29, &ok2);
        ASSERT_TRUE(ok1 && ok2) << c.src->wFormatTag << " -> " << c.dst->wFormatTag;
        // Divides first to count whole source frames, then scales by the target's frame size: 100
        // bytes of 4-byte frames become 150 bytes of 6-byte frames.
        EXPECT_EQ(whole.size(), c.in->size() / c.src->nBlockAlign * c.dst->nBlockAlign);
        EXPECT_EQ(pieces, whole) << c.src->wFormatTag << " -> " << c.dst->wFormatTag;
    }
}

TEST(PcmDriver, RefusesConversionsItDoesNotServe)
{
    HACMDRIVER had = open_builtin("PCM");
    ASSERT_NE(had, nullptr);
    WAVEFORMATEX s16 = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 16);
    WAVEFORMATEX mono = make_wfx(WAVE_FORMAT_PCM, 1, 44100, 16);
    // The bit depth changes too, but 16 to 24-bit at an equal rate is accepted at the end of this
    // test, so the rate alone has to cause the refusal.
    WAVEFORMATEX other_rate = make_wfx(WAVE_FORMAT_PCM, 2, 48000, 24);
    WAVEFORMATEX s24 = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 24);
    WAVEFORMATEX s32 = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 32);
    // Stereo 16-bit needs a block of 4, so 3 contradicts the other fields.
    WAVEFORMATEX odd_block = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 16, 3);
    // The block is given explicitly because make_wfx would derive 12 / 8 = 1 byte per sample. The
    // refusal should rest on the 12-bit depth in a plain PCM record.
    WAVEFORMATEX pcm12 = make_wfx(WAVE_FORMAT_PCM, 2, 44100, 12, 4);
    WAVEFORMATEX f16 = make_wfx(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 16);
    // Claims 28 valid bits in a 24-bit container.
    WAVEFORMATEXTENSIBLE too_valid = make_ext(2, 44100, 24, 28, WAVE_FORMAT_PCM);
    WAVEFORMATEXTENSIBLE alien = make_ext(2, 44100, 16, 16, WAVE_FORMAT_ALAW);
    WAVEFORMATEXTENSIBLE short_ext = make_ext(2, 44100, 16, 16, WAVE_FORMAT_PCM);
    // An extensible record needs 22 extra bytes, the value make_ext had set. With 10 declared, the
    // sub-format is not fully covered by the record.
    short_ext.Format.cbSize = 10;
    const WAVEFORMATEX *bad[] = {&mono, &other_rate,       &s32,          &odd_block,       &pcm12,
                                 &f16,  &too_valid.Format, &alien.Format, &short_ext.Format};
    for (const WAVEFORMATEX *b : bad) {
        // 32-bit PCM is a valid target from 16-bit, so it is paired with a 24-bit source here:
        // what must be refused is a pair with no 16-bit end.
        const WAVEFORMATEX *src = b == &s32 ? &s24 : &s16;
        EXPECT_EQ(acmStreamOpen(nullptr, had, (LPWAVEFORMATEX)src, (LPWAVEFORMATEX)b, nullptr, 0, 0,
                                ACM_STREAMOPENF_QUERY),
                  ACMERR_NOTPOSSIBLE)
            << "tag " << b->wFormatTag << " bits " << b->wBitsPerSample;
    }
    // The counterpart that must pass: same driver, source and query flag, which ties the refusals
    // above to the formats.
    EXPECT_EQ(acmStreamOpen(nullptr, had, &s16, &s24, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
              MMSYSERR_NOERROR);
    acmDriverClose(had, 0);
}

TEST(PcmDriver, SuggestsSixteenBitPcm)
{
    HACMDRIVER had = open_builtin("PCM");
    ASSERT_NE(had, nullptr);
    // Marks the destination fields the caller has already decided; the others are the driver's to
    // fill in.
    const DWORD fixed = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                        ACM_FORMATSUGGESTF_NSAMPLESPERSEC;
    WAVEFORMATEX f64 = make_wfx(WAVE_FORMAT_IEEE_FLOAT, 6, 96000, 64);
    // Bits of 0 and a block of 1 are placeholders outside the fixed fields. The driver has to
    // replace them with 16 and 6 * 2 = 12, and set the byte rate to 1152000.
    WAVEFORMATEX dst = make_wfx(WAVE_FORMAT_PCM, 6, 96000, 0, 1);
    ASSERT_EQ(acmFormatSuggest(had, &f64, &dst, sizeof dst, fixed), MMSYSERR_NOERROR);
    WAVEFORMATEX want = make_wfx(WAVE_FORMAT_PCM, 6, 96000, 16);
    EXPECT_EQ(memcmp(&dst, &want, sizeof dst), 0);

    WAVEFORMATEX s16 = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 16);
    WAVEFORMATEX d24 = make_wfx(WAVE_FORMAT_PCM, 1, 8000, 24);
    ASSERT_EQ(
        acmFormatSuggest(had, &s16, &d24, sizeof d24, fixed | ACM_FORMATSUGGESTF_WBITSPERSAMPLE),
        MMSYSERR_NOERROR);
    EXPECT_EQ(d24.nBlockAlign, 3);
    // Fixing 32 bits against a 64-bit float source leaves neither end at 16-bit, so no suggestion
    // is possible.
    WAVEFORMATEX d32 = make_wfx(WAVE_FORMAT_PCM, 6, 96000, 32);
    EXPECT_EQ(
        acmFormatSuggest(had, &f64, &d32, sizeof d32, fixed | ACM_FORMATSUGGESTF_WBITSPERSAMPLE),
        ACMERR_NOTPOSSIBLE);
    acmDriverClose(had, 0);
}

} // namespace
