// The ADPCM and GSM drivers through their message protocol: what they list and suggest, which
// formats they refuse, how much each conversion call takes and writes, short last blocks, and
// malformed data.
#include "codec_harness.h"
#include "libgsm_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace codec_harness;

namespace {

// Sends ACM messages straight to the three codec driver procedures and checks the statuses, sizes
// and bytes that come back. A codec format is first obtained from the driver's own listing or
// built by hand, is then spoiled or opened as a stream, and test PCM goes through it in both
// directions. The Driver tests run once per row of the driver table, while the plain tests cover
// properties of one codec, such as encoder output that must not vary with the thread count set in
// HALVEX_CODEC_THREADS. One test goes through the system's ACM manager instead and compares its
// output with the direct path.
struct DriverCase {
    const char *name;
    DRIVERPROC proc;
    DWORD tag;
    unsigned max_channels;
};

// max_channels serves two ends: a listing for more channels must be refused, and most tests use it
// as their channel count, so the ADPCM drivers are exercised in stereo and GSM in mono.
const DriverCase kDrivers[] = {
    {"ima_adpcm", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 2},
    {"ms_adpcm", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 2},
    {"gsm610", gsm610_driver_proc, WAVE_FORMAT_GSM610, 1},
};

class Driver : public testing::TestWithParam<DriverCase> {};
std::string driver_name(const testing::TestParamInfo<DriverCase> &i) { return i.param.name; }

// Asks for the format at one index among those of the given tag that the driver offers for src.
// The format lands in buf, whose size cb the driver has to respect. *support is written on failure
// too, and then holds the zero from the memset unless the driver changed it.
MMRESULT list(DRIVERPROC proc, const Format &src, DWORD tag, DWORD index, uint8_t *buf, DWORD cb,
              DWORD *support)
{
    ACMDRVFORMATLIST l;
    memset(&l, 0, sizeof(l));
    l.cbStruct = sizeof(l);
    l.pwfxSrc = (LPWAVEFORMATEX)src.bytes.data();
    l.cbwfxSrc = src.size();
    l.dwFormatTag = tag;
    l.dwIndex = index;
    l.pwfx = (LPWAVEFORMATEX)buf;
    l.cbwfx = cb;
    // The message goes out with 1 as the driver id and no DRV_OPEN before it, so listing has to
    // work without an open instance.
    MMRESULT r = (MMRESULT)proc(1, nullptr, ACMDM_FORMAT_LIST, (LPARAM)&l, 0);
    *support = l.fdwSupport;
    return r;
}

// Checks the listing in both directions for every mix of one or two channels and three rates. The
// size and details queries come first because each listed format is measured against the reported
// maximum size.
TEST_P(Driver, ListsOneCodecFormatPerPcmReferenceAndPcmBack)
{
    const DriverCase &d = GetParam();
    DWORD max_size = 0;
    ASSERT_EQ(d.proc(1, nullptr, ACMDM_FORMAT_MAX_SIZE, (LPARAM)&max_size, 0), MMSYSERR_NOERROR);
    ACMDRIVERDETAILSA details;
    memset(&details, 0, sizeof(details));
    details.cbStruct = sizeof(details);
    ASSERT_EQ(d.proc(1, nullptr, ACMDM_DRIVER_DETAILS, (LPARAM)&details, 0), MMSYSERR_NOERROR);
    EXPECT_TRUE(details.fdwSupport & ACMDRIVERDETAILS_SUPPORTF_CODEC);

    for (unsigned ch = 1; ch <= 2; ch++) {
        for (unsigned rate : {8000u, 22050u, 44100u}) {
            SCOPED_TRACE(std::to_string(ch) + " ch " + std::to_string(rate) + " Hz");
            uint8_t buf[256];
            DWORD support = 0;
            MMRESULT r = list(d.proc, pcm16(ch, rate), d.tag, 0, buf, sizeof(buf), &support);
            if (ch > d.max_channels) {
                // A channel count the driver cannot code must give an error rather than a listing
                // with fewer channels.
                EXPECT_EQ(r, ACMERR_NOTPOSSIBLE);
                continue;
            }
            ASSERT_EQ(r, MMSYSERR_NOERROR);
            const WAVEFORMATEX *w = (const WAVEFORMATEX *)buf;
            EXPECT_TRUE(support & ACMDRIVERDETAILS_SUPPORTF_CODEC);
            EXPECT_EQ(w->wFormatTag, d.tag);
            EXPECT_EQ(w->nChannels, ch);
            EXPECT_EQ(w->nSamplesPerSec, rate);
            EXPECT_LE(sizeof(WAVEFORMATEX) + w->cbSize, max_size);
            if (d.tag == WAVE_FORMAT_GSM610) {
                EXPECT_EQ(w->nBlockAlign, 65);
                EXPECT_EQ(((const GSM610WAVEFORMAT *)w)->wSamplesPerBlock, 320);
            } else {
                // The expected block grows with the rate in whole multiples of 11025 Hz: 256 bytes
                // per channel at 8000 Hz, 512 at 22050 and 1024 at 44100. The test for low rates
                // is needed because 8000 / 11025 is 0 in integers.
                EXPECT_EQ(w->nBlockAlign, 256 * ch * (rate < 11025 ? 1 : rate / 11025));
            }
            // Index 1 lies just past the single listed format, which is how a caller learns that
            // the listing has ended.
            EXPECT_EQ(list(d.proc, pcm16(ch, rate), d.tag, 1, buf, sizeof(buf), &support),
                      ACMERR_NOTPOSSIBLE);
            // A buffer one byte shorter than the basic structure is a caller's mistake and has its
            // own status, distinct from a conversion that is not possible.
            EXPECT_EQ(
                list(d.proc, pcm16(ch, rate), d.tag, 0, buf, sizeof(WAVEFORMATEX) - 1, &support),
                MMSYSERR_INVALPARAM);

            // Back from the listed format: 16-bit PCM of the same channels and rate.
            Format listed = listed_format(d.proc, pcm16(ch, rate), d.tag);
            uint8_t back[64];
            ASSERT_EQ(list(d.proc, listed, WAVE_FORMAT_PCM, 0, back, sizeof(back), &support),
                      MMSYSERR_NOERROR);
            EXPECT_TRUE(support & ACMDRIVERDETAILS_SUPPORTF_CODEC);
            // Compares the first 16 bytes, the fields from the tag to the bits per sample. cbSize
            // follows them and is left out, since it carries no meaning for plain PCM.
            EXPECT_EQ(memcmp(back, pcm16(ch, rate).bytes.data(), 16), 0);
        }
    }
    // Not a reference it serves: 8-bit PCM.
    Format pcm8 = pcm16(1, 8000);
    pcm8.wfx()->wBitsPerSample = 8;
    pcm8.wfx()->nBlockAlign = 1;
    uint8_t buf[256];
    DWORD support;
    EXPECT_EQ(list(d.proc, pcm8, d.tag, 0, buf, sizeof(buf), &support), ACMERR_NOTPOSSIBLE);
}

// Asks for a destination format for src. The bits in fixed name the fields of dst that the caller
// has filled in and the driver must keep; the answer is written over dst.
MMRESULT suggest(DRIVERPROC proc, const Format &src, WAVEFORMATEX *dst, DWORD fixed)
{
    ACMDRVFORMATSUGGEST s;
    memset(&s, 0, sizeof(s));
    s.cbStruct = sizeof(s);
    s.fdwSuggest = fixed;
    s.pwfxSrc = (LPWAVEFORMATEX)src.bytes.data();
    s.cbwfxSrc = src.size();
    s.pwfxDst = dst;
    s.cbwfxDst = sizeof(*dst);
    return (MMRESULT)proc(1, nullptr, ACMDM_FORMAT_SUGGEST, (LPARAM)&s, 0);
}

TEST_P(Driver, SuggestsPcmOfTheSameChannelsAndRate)
{
    const DriverCase &d = GetParam();
    unsigned ch = d.max_channels;
    Format src = listed_format(d.proc, pcm16(ch, 22050), d.tag);
    const DWORD fixed = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                        ACM_FORMATSUGGESTF_NSAMPLESPERSEC;
    WAVEFORMATEX dst;
    memset(&dst, 0, sizeof(dst));
    dst.wFormatTag = WAVE_FORMAT_PCM;
    dst.nChannels = (WORD)ch;
    dst.nSamplesPerSec = 22050;
    ASSERT_EQ(suggest(d.proc, src, &dst, fixed), MMSYSERR_NOERROR);
    EXPECT_EQ(memcmp(&dst, pcm16(ch, 22050).bytes.data(), 16), 0);
    // With no field fixed and everything zeroed, the driver has to choose the whole format itself.
    memset(&dst, 0, sizeof(dst));
    ASSERT_EQ(suggest(d.proc, src, &dst, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(dst.wBitsPerSample, 16);
    // A fixed field the driver cannot keep.
    dst.nSamplesPerSec = 11025;
    EXPECT_EQ(suggest(d.proc, src, &dst, ACM_FORMATSUGGESTF_NSAMPLESPERSEC), ACMERR_NOTPOSSIBLE);
}

// Asks whether a stream between the two formats could be opened. The query flag means that no
// stream comes into being, so there is nothing to close afterwards.
MMRESULT open_query(DRIVERPROC proc, const Format &src, const Format &dst)
{
    ACMDRVSTREAMINSTANCE si;
    memset(&si, 0, sizeof(si));
    si.cbStruct = sizeof(si);
    // The structure takes pointers to non-const formats, so it gets copies and the caller's
    // formats stay as they are.
    Format s = src, t = dst;
    si.pwfxSrc = s.wfx();
    si.pwfxDst = t.wfx();
    si.fdwOpen = ACM_STREAMOPENF_QUERY;
    return (MMRESULT)proc(1, nullptr, ACMDM_STREAM_OPEN, (LPARAM)&si, 0);
}

// Formats from files that the drivers must refuse, each a change to the listed format.
struct BadFormat {
    const char *name;
    DWORD tag;
    unsigned channels;
    // A plain function pointer, which the table's lambdas convert to because they capture nothing.
    void (*spoil)(Format *);
};

// Each row breaks one rule and leaves the rest of the format as listed. Where changing one field
// would upset a second rule, the row adjusts the other field too, so that the refusal can be
// traced to the rule in the row's name.
const BadFormat kBadFormats[] = {
    {"ima_samples_per_block_off_by_one", WAVE_FORMAT_IMA_ADPCM, 1,
     [](Format *f) { ((IMAADPCMWAVEFORMAT *)f->wfx())->wSamplesPerBlock++; }},
    {"ima_block_not_whole_words", WAVE_FORMAT_IMA_ADPCM, 2,
     [](Format *f) {
         // In stereo, 4 bytes off the block are 2 bytes per channel, so a channel no longer has
         // whole 4-byte words. Those 2 bytes would have held 4 samples, so the sample count goes
         // down by 4 and still agrees with the block size.
         f->wfx()->nBlockAlign -= 4;
         ((IMAADPCMWAVEFORMAT *)f->wfx())->wSamplesPerBlock -= 4;
     }},
    {"ima_no_extra_bytes", WAVE_FORMAT_IMA_ADPCM, 1, [](Format *f) { f->wfx()->cbSize = 0; }},
    {"ima_3_bits", WAVE_FORMAT_IMA_ADPCM, 1, [](Format *f) { f->wfx()->wBitsPerSample = 3; }},
    {"ima_no_channels", WAVE_FORMAT_IMA_ADPCM, 1, [](Format *f) { f->wfx()->nChannels = 0; }},
    {"ms_no_coefficients", WAVE_FORMAT_ADPCM, 1,
     [](Format *f) { ((ADPCMWAVEFORMAT *)f->wfx())->wNumCoef = 0; }},
    {"ms_table_past_extra_bytes", WAVE_FORMAT_ADPCM, 1, [](Format *f) { f->wfx()->cbSize -= 4; }},
    {"ms_samples_past_block", WAVE_FORMAT_ADPCM, 2,
     [](Format *f) { ((ADPCMWAVEFORMAT *)f->wfx())->wSamplesPerBlock++; }},
    {"ms_block_shorter_than_header", WAVE_FORMAT_ADPCM, 2,
     [](Format *f) {
         // The stereo header takes 7 bytes per channel, 14 in all, so 13 is one byte short. Two
         // samples per block are what a header alone carries, so the count asks for no data after
         // it.
         f->wfx()->nBlockAlign = 13;
         ((ADPCMWAVEFORMAT *)f->wfx())->wSamplesPerBlock = 2;
     }},
    {"gsm_stereo", WAVE_FORMAT_GSM610, 1, [](Format *f) { f->wfx()->nChannels = 2; }},
    {"gsm_block_64", WAVE_FORMAT_GSM610, 1, [](Format *f) { f->wfx()->nBlockAlign = 64; }},
    {"gsm_160_samples", WAVE_FORMAT_GSM610, 1,
     [](Format *f) { ((GSM610WAVEFORMAT *)f->wfx())->wSamplesPerBlock = 160; }},
};

// Any tag other than the two ADPCM ones falls through to the GSM driver, so a new codec in the
// table above needs a branch here.
DRIVERPROC proc_for(DWORD tag)
{
    return tag == WAVE_FORMAT_IMA_ADPCM ? ima_adpcm_driver_proc
           : tag == WAVE_FORMAT_ADPCM   ? ms_adpcm_driver_proc
                                        : gsm610_driver_proc;
}

// A fixture of its own, because a parameterized fixture has one parameter type and these tests run
// over BadFormat rows.
class Refuses : public testing::TestWithParam<BadFormat> {};

TEST_P(Refuses, AFormatThatDoesNotHoldTogether)
{
    const BadFormat &b = GetParam();
    DRIVERPROC proc = proc_for(b.tag);
    Format pcm = pcm16(b.channels, 22050);
    Format f = listed_format(proc, pcm, b.tag);
    // The untouched format must be accepted both ways first. Otherwise the refusals below could
    // come from something other than the spoiled field.
    ASSERT_EQ(open_query(proc, f, pcm), MMSYSERR_NOERROR);
    ASSERT_EQ(open_query(proc, pcm, f), MMSYSERR_NOERROR);
    b.spoil(&f);
    // The PCM side follows the spoiled channel count, so the stereo GSM row is paired with stereo
    // PCM and cannot be refused for a mere mismatch. A count of 0 becomes 1, to keep the PCM
    // format itself valid.
    Format pcm_like = pcm16(f.wfx()->nChannels ? f.wfx()->nChannels : 1, 22050);
    EXPECT_EQ(open_query(proc, f, pcm_like), ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(open_query(proc, pcm_like, f), ACMERR_NOTPOSSIBLE);
    uint8_t buf[64];
    DWORD support;
    EXPECT_EQ(list(proc, f, WAVE_FORMAT_PCM, 0, buf, sizeof(buf), &support), ACMERR_NOTPOSSIBLE);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Refuses, testing::ValuesIn(kBadFormats),
                         [](const testing::TestParamInfo<BadFormat> &i) {
                             // The row's name becomes part of the test's name, for which
                             // GoogleTest accepts letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// Starts from a pair that is accepted and then departs from it in rate, in channels or in sample
// width. Mono is used so that all three drivers can take part.
TEST_P(Driver, RefusesOtherPcmAndOtherChannelsOrRates)
{
    const DriverCase &d = GetParam();
    Format f = listed_format(d.proc, pcm16(1, 22050), d.tag);
    EXPECT_EQ(open_query(d.proc, f, pcm16(1, 22050)), MMSYSERR_NOERROR);
    EXPECT_EQ(open_query(d.proc, f, pcm16(1, 44100)), ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(open_query(d.proc, f, pcm16(2, 22050)), ACMERR_NOTPOSSIBLE);
    Format pcm8 = pcm16(1, 22050);
    pcm8.wfx()->wBitsPerSample = 8;
    pcm8.wfx()->nBlockAlign = 1;
    EXPECT_EQ(open_query(d.proc, f, pcm8), ACMERR_NOTPOSSIBLE);
    EXPECT_EQ(open_query(d.proc, pcm8, f), ACMERR_NOTPOSSIBLE);
}

// Samples per block and block size of a listed or file format.
unsigned samples_per_block(const Format &f)
{
    // One cast serves all three codecs, because in each of their format structures
    // wSamplesPerBlock is the first field after the WAVEFORMATEX.
    return ((const IMAADPCMWAVEFORMAT *)f.wfx())->wSamplesPerBlock;
}

// Makes 16-bit test samples that climb by 977 and wrap within -10000 to 9999. The counter runs
// over the interleaved samples, so in stereo the neighbouring channels differ.
Bytes ramp(size_t frames, unsigned ch)
{
    Bytes b(frames * ch * 2);
    for (size_t i = 0; i < frames * ch; i++) {
        // The subtraction is done in size_t and may wrap below zero; the cast to 16 bits brings
        // back the signed value. Sample 0 gives -10000, sample 20 gives 9540, and sample 21 wraps
        // round to -9483.
        int16_t v = (int16_t)((i * 977) % 20000 - 10000);
        memcpy(&b[2 * i], &v, 2);
    }
    return b;
}

TEST_P(Driver, ConvertsOnlyTheWholeBlocksThatFit)
{
    const DriverCase &d = GetParam();
    unsigned ch = d.max_channels;
    Format pcm = pcm16(ch, 22050);
    Format f = listed_format(d.proc, pcm, d.tag);
    unsigned spb = samples_per_block(f), ba = f.wfx()->nBlockAlign;
    Bytes src = ramp(spb * 5, ch), out;
    // Room for two and a half blocks: each pass takes two blocks' worth, the last one the rest.
    ASSERT_EQ(driver_convert(d.proc, pcm, f, src, &out, 65536, ba * 5 / 2), MMSYSERR_NOERROR);
    EXPECT_EQ(out.size(), 5u * ba);
    Bytes back;
    // Decoding gets room for one and a half blocks of PCM, so a pass can deliver one block and the
    // half must stay unused.
    ASSERT_EQ(driver_convert(d.proc, f, pcm, out, &back, 65536, spb * 2 * ch * 3 / 2),
              MMSYSERR_NOERROR);
    EXPECT_EQ(back.size(), src.size());

    // One pass by hand: what it reports used matches what it wrote.
    DWORD_PTR inst = (DWORD_PTR)d.proc(0, nullptr, DRV_OPEN, 0, 0);
    ASSERT_NE(inst, 0u);
    ACMDRVSTREAMINSTANCE si;
    memset(&si, 0, sizeof(si));
    si.cbStruct = sizeof(si);
    si.pwfxSrc = pcm.wfx();
    si.pwfxDst = f.wfx();
    si.dwDriverInstance = inst;
    // The same si must go to open, convert and close, because a driver may keep its state for the
    // stream in it.
    ASSERT_EQ(d.proc(inst, nullptr, ACMDM_STREAM_OPEN, (LPARAM)&si, 0), (LRESULT)MMSYSERR_NOERROR);
    // The buffer has three blocks while the header below admits to two and a half. A driver that
    // wrote a third block would stay inside the memory and be caught by the length it reports.
    Bytes dst(ba * 3);
    ACMDRVSTREAMHEADER h;
    memset(&h, 0, sizeof(h));
    h.cbStruct = sizeof(h);
    h.fdwConvert = ACM_STREAMCONVERTF_BLOCKALIGN;
    h.pbSrc = src.data();
    h.cbSrcLength = (DWORD)src.size();
    h.pbDst = dst.data();
    h.cbDstLength = ba * 2 + ba / 2;
    ASSERT_EQ(d.proc(inst, nullptr, ACMDM_STREAM_CONVERT, (LPARAM)&si, (LPARAM)&h),
              (LRESULT)MMSYSERR_NOERROR);
    EXPECT_EQ(h.cbDstLengthUsed, 2 * ba);
    // Two blocks out must mean exactly two blocks of samples in. For GSM the room is 130 + 32 =
    // 162 bytes, of which 130 are used, against 2 * 320 * 2 = 1280 bytes of PCM.
    EXPECT_EQ(h.cbSrcLengthUsed, 2 * spb * 2 * ch);
    // Less room than one block: nothing taken, nothing written, no error.
    h.cbDstLength = ba - 1;
    // Even with the flag for the end of the stream, the driver may not squeeze out a partial block
    // when a full block of samples is waiting.
    h.fdwConvert = ACM_STREAMCONVERTF_END;
    ASSERT_EQ(d.proc(inst, nullptr, ACMDM_STREAM_CONVERT, (LPARAM)&si, (LPARAM)&h),
              (LRESULT)MMSYSERR_NOERROR);
    EXPECT_EQ(h.cbDstLengthUsed, 0u);
    EXPECT_EQ(h.cbSrcLengthUsed, 0u);
    // The stream is closed before the instance it belongs to.
    d.proc(inst, nullptr, ACMDM_STREAM_CLOSE, (LPARAM)&si, 0);
    d.proc(inst, nullptr, DRV_CLOSE, 0, 0);
}

TEST_P(Driver, ShortLastBlockRoundTripsToTheSameSize)
{
    const DriverCase &d = GetParam();
    unsigned ch = d.max_channels;
    Format pcm = pcm16(ch, 22050);
    Format f = listed_format(d.proc, pcm, d.tag);
    unsigned spb = samples_per_block(f), ba = f.wfx()->nBlockAlign;
    // The small counts lie around the edges of a block's layout. An IMA header holds 1 sample per
    // channel and each further word 8, so 1, 9 and 17 fill their bytes exactly, while 2 needs a
    // word for a single sample.
    for (unsigned extra : {1u, 2u, 9u, 17u, spb / 2, spb - 1}) {
        SCOPED_TRACE("extra samples " + std::to_string(extra));
        Bytes src = ramp(spb * 2 + extra, ch), coded, pcm_back, again;
        ASSERT_EQ(driver_convert(d.proc, pcm, f, src, &coded), MMSYSERR_NOERROR);
        if (d.tag == WAVE_FORMAT_GSM610)
            EXPECT_EQ(coded.size(), 3u * ba); // padded to a whole block
        else if (extra <= spb / 2)
            EXPECT_LT(coded.size(), 3u * ba); // only as long as the samples need
        else
            EXPECT_LE(coded.size(), 3u * ba);
        EXPECT_GT(coded.size(), 2u * ba);
        ASSERT_EQ(driver_convert(d.proc, f, pcm, coded, &pcm_back), MMSYSERR_NOERROR);
        // The decoder cannot tell padding from sound, so it may return more samples than went in,
        // but never fewer.
        EXPECT_GE(pcm_back.size(), src.size());
        ASSERT_EQ(driver_convert(d.proc, pcm, f, pcm_back, &again), MMSYSERR_NOERROR);
        // Coding the longer result again must not grow the file. For mono IMA, 2 extra samples
        // take 4 + 4 = 8 bytes, these decode to 9 samples, and 9 samples again take 8 bytes.
        EXPECT_EQ(again.size(), coded.size());
    }
}

// An IMA ADPCM format of any block size (whole 4-byte words per channel).
Format ima_format(unsigned ch, unsigned rate, unsigned block_align)
{
    IMAADPCMWAVEFORMAT w;
    memset(&w, 0, sizeof(w));
    w.wfx.wFormatTag = WAVE_FORMAT_IMA_ADPCM;
    w.wfx.nChannels = (WORD)ch;
    w.wfx.nSamplesPerSec = rate;
    w.wfx.nBlockAlign = (WORD)block_align;
    // Each channel has a 4-byte header that holds one sample, and every byte after it holds two. A
    // mono block of 512 bytes gives 508 * 2 + 1 = 1017 samples.
    w.wSamplesPerBlock = (WORD)((block_align / ch - 4) * 2 + 1);
    w.wfx.nAvgBytesPerSec = rate * block_align / w.wSamplesPerBlock;
    w.wfx.wBitsPerSample = 4;
    // Counts the bytes behind the WAVEFORMATEX, here the two of wSamplesPerBlock.
    w.wfx.cbSize = 2;
    return Format(&w, sizeof(w));
}

// Silence, loud noise, a quiet tone and full-scale square waves in turn, so that blocks start
// at every kind of step size.
Bytes varied(size_t frames, unsigned ch)
{
    Bytes b(frames * ch * 2);
    uint32_t r = 1;
    for (size_t i = 0; i < frames; i++) {
        for (unsigned c = 0; c < ch; c++) {
            // Steps once per sample, whichever signal is in use, and starts from a fixed seed. The
            // sequence is therefore the same in every run, which the stored digests of the
            // encoder's output depend on.
            r = r * 1664525u + 1013904223u;
            int v = 0;
            // The signal changes every 700 frames, shifted by the channel number. In frames 0 to
            // 699 channel 0 is silent, channel 1 has noise, channel 2 the tone and channel 3 the
            // square wave.
            switch ((i / 700 + c) % 4) {
            case 0:
                v = 0;
                break;
            case 1:
                // The upper 16 bits run from 0 to 65535, so the shift by 32768 covers the full
                // signed range.
                v = (int)(r >> 16) - 32768;
                break;
            case 2:
                v = (int)(300 * sin(i * 0.05 * (c + 1)));
                break;
            default:
                v = (i / (9 + c)) % 2 ? 32767 : -32768;
                break;
            }
            int16_t s16 = (int16_t)v;
            memcpy(&b[2 * (i * ch + c)], &s16, 2);
        }
    }
    return b;
}

// The encoder's output depends on the samples alone: not on how the caller splits them into
// calls, nor on how many threads share the work.
TEST(ImaAdpcm, EncodingIsTheSameWhateverTheCallsAndThreads)
{
    struct Case {
        unsigned ch, block_align;
    };
    // From long blocks down to 12 bytes, which hold 17 samples, and with channel counts beyond
    // stereo. The sizes are multiples of 4 bytes per channel, as the format requires.
    const Case cases[] = {{1, 512}, {2, 2048}, {2, 8 * 2}, {3, 36 * 3}, {8, 256 * 8}, {1, 12}};
    for (const Case &k : cases) {
        Format f = ima_format(k.ch, 22050, k.block_align), pcm = pcm16(k.ch, 22050);
        unsigned spb = samples_per_block(f);
        DWORD block_pcm = spb * 2 * k.ch;
        // 200 full blocks give several threads something to share, and the spb / 3 + 1 samples
        // after them make a short last block.
        Bytes src = varied(spb * 200 + spb / 3 + 1, k.ch);
        setenv("HALVEX_CODEC_THREADS", "1", 1);
        Bytes ref;
        // The call size is larger than the source, so the reference comes from one call on one
        // thread.
        ASSERT_EQ(driver_convert(ima_adpcm_driver_proc, pcm, f, src, &ref, (DWORD)src.size() + 1),
                  MMSYSERR_NOERROR);
        // The short block has a 4-byte header per channel for its first sample and a 4-byte word
        // for every 8 samples begun after that. With 512-byte mono blocks 339 samples remain,
        // which need 43 words, so the block takes 4 * 44 = 176 bytes.
        ASSERT_EQ(ref.size(), 200u * k.block_align + 4 * k.ch * (1 + (spb / 3 + 7) / 8));
        for (const char *threads : {"1", "2", "4", "8"}) {
            setenv("HALVEX_CODEC_THREADS", threads, 1);
            // Calls of exactly one block, of three blocks and 6 bytes so that the cut misses the
            // block boundary, of a fixed size, and of the whole source.
            for (DWORD chunk : {block_pcm, block_pcm * 3 + 6, (DWORD)65536, (DWORD)src.size()}) {
                // A call shorter than a block would contain no whole block to encode. The largest
                // block in the table has 8164 bytes of PCM, so this matters once larger ones are
                // added.
                if (chunk < block_pcm)
                    continue;
                SCOPED_TRACE(std::to_string(k.ch) + " channels, block " +
                             std::to_string(k.block_align) + ", " + threads +
                             " threads, calls of " + std::to_string(chunk) + " bytes");
                Bytes out;
                ASSERT_EQ(driver_convert(ima_adpcm_driver_proc, pcm, f, src, &out, chunk),
                          MMSYSERR_NOERROR);
                EXPECT_TRUE(out == ref);
            }
        }
        unsetenv("HALVEX_CODEC_THREADS");
    }
}

// An MS ADPCM format of any block size, with the standard coefficients or a table of its own.
Format ms_format(unsigned ch, unsigned block_align, const std::vector<int16_t> &coefs)
{
    // The basic structure, then 4 bytes for the samples per block and the number of pairs, then
    // the coefficients at 2 bytes each.
    Bytes b(sizeof(WAVEFORMATEX) + 4 + 2 * coefs.size());
    WAVEFORMATEX w;
    memset(&w, 0, sizeof(w));
    w.wFormatTag = WAVE_FORMAT_ADPCM;
    w.nChannels = (WORD)ch;
    w.nSamplesPerSec = 22050;
    w.nBlockAlign = (WORD)block_align;
    w.wBitsPerSample = 4;
    w.cbSize = (WORD)(4 + 2 * coefs.size());
    // The 7-byte header of each channel holds two samples, and the remaining bytes hold two 4-bit
    // codes each, shared among the channels. A mono block of 256 bytes gives 2 + 249 * 2 = 500
    // samples; 51 bytes for 3 channels give 2 + 30 * 2 / 3 = 22.
    uint16_t spb = (uint16_t)(2 + (block_align - 7 * ch) * 2 / ch);
    w.nAvgBytesPerSec = 22050 * block_align / spb;
    memcpy(b.data(), &w, sizeof(w));
    // Coefficients come in pairs, so the 14 standard values are announced as 7.
    uint16_t extra[2] = {spb, (uint16_t)(coefs.size() / 2)};
    memcpy(b.data() + sizeof(w), extra, 4);
    memcpy(b.data() + sizeof(w) + 4, coefs.data(), 2 * coefs.size());
    return Format(b.data(), b.size());
}

// The 32-bit FNV-1a hash, with multiplication that wraps. It depends on the order of the bytes as
// well as their values, so swapped blocks change it.
uint32_t fnv1a(const Bytes &b)
{
    uint32_t h = 2166136261u;
    for (uint8_t c : b)
        h = (h ^ c) * 16777619u;
    return h;
}

// The MS ADPCM encoder carries each channel's delta from block to block, yet its output is the
// same whatever the calls and however many threads share the blocks: the same as one thread
// coding them one after the other. And that output is the one the encoder has always given
// (its digest), so that a faster way of reaching the same choices changes no restored file: the
// cases take every predictor search (coefficients whose predictions need more than 32 bits
// too), deltas up to their ceiling and reconstructions clamped at full scale.
TEST(MsAdpcm, EncodingIsTheSameWhateverTheCallsAndThreads)
{
    const std::vector<int16_t> standard = {256, 0,   512, -256, 0,    0,   192,
                                           64,  240, 0,   460,  -208, 392, -232};
    struct Case {
        unsigned ch, block_align;
        std::vector<int16_t> coefs;
        uint32_t digest;
    };
    const Case cases[] = {
        {1, 256, standard, 0x8e78be56},
        {2, 2048, standard, 0xd1163f08},
        {3, 7 * 3 + 30, standard, 0x0cca5e58},
        {8, 256 * 8, standard, 0x72f28cb6},
        {1, 8, standard, 0x50054bd7},
        {2, 512, {256, 0, -300, 900, 0, 0}, 0x9bc58cd2},
        {2, 1024, {-32768, -32768, 32767, 32767, 256, 0, -32768, 32767}, 0xf0ac01c0},
    };
    for (const Case &k : cases) {
        Format f = ms_format(k.ch, k.block_align, k.coefs), pcm = pcm16(k.ch, 22050);
        unsigned spb = samples_per_block(f);
        DWORD block_pcm = spb * 2 * k.ch;
        Bytes src = varied(spb * 150 + spb / 3 + 1, k.ch);
        setenv("HALVEX_CODEC_THREADS", "1", 1);
        Bytes ref;
        ASSERT_EQ(driver_convert(ms_adpcm_driver_proc, pcm, f, src, &ref, (DWORD)src.size() + 1),
                  MMSYSERR_NOERROR);
        ASSERT_GE(ref.size(), 150u * k.block_align);
        // Only the single-threaded reference is held against the digest. The other runs are
        // compared with the reference byte by byte, which ties them to the digest too.
        EXPECT_EQ(fnv1a(ref), k.digest) << k.ch << " channels, block " << k.block_align;
        for (const char *threads : {"2", "3", "8"}) {
            setenv("HALVEX_CODEC_THREADS", threads, 1);
            for (DWORD chunk : {block_pcm, block_pcm * 3 + 6, (DWORD)65536, (DWORD)src.size()}) {
                if (chunk < block_pcm)
                    continue;
                SCOPED_TRACE(std::to_string(k.ch) + " channels, block " +
                             std::to_string(k.block_align) + ", " + threads +
                             " threads, calls of " + std::to_string(chunk) + " bytes");
                Bytes out;
                ASSERT_EQ(driver_convert(ms_adpcm_driver_proc, pcm, f, src, &out, chunk),
                          MMSYSERR_NOERROR);
                EXPECT_TRUE(out == ref);
            }
        }
        unsetenv("HALVEX_CODEC_THREADS");
    }
}

TEST_P(Driver, MalformedDataDecodesWithoutFault)
{
    const DriverCase &d = GetParam();
    unsigned ch = d.max_channels;
    Format pcm = pcm16(ch, 22050);
    Format f = listed_format(d.proc, pcm, d.tag);
    unsigned ba = f.wfx()->nBlockAlign;
    // Seven blocks and a third of one, so the decoder also meets a stream that stops in the middle
    // of a block.
    Bytes junk(ba * 7 + ba / 3);
    uint32_t x = 12345;
    for (auto &b : junk) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 24);
    }
    // Every header byte at its worst: step index, predictor index, delta.
    for (size_t i = 0; i < ba; i++)
        junk[i] = 0xFF;
    Bytes out;
    ASSERT_EQ(driver_convert(d.proc, f, pcm, junk, &out), MMSYSERR_NOERROR);
    // The seven whole blocks must yield all their samples in spite of their contents. What the
    // broken last block yields is left open, hence the lower bound.
    EXPECT_GE(out.size(), 7u * samples_per_block(f) * 2 * ch);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Driver, testing::ValuesIn(kDrivers), driver_name);

} // namespace

namespace {

// Whole calls, a short last block, and one thread or two: the bytes stay libgsm's.
TEST(Gsm610, EncodesByteForByteAsLibgsmInWavPacking)
{
    for (const char *threads : {"1", "2"}) {
        setenv("HALVEX_CODEC_THREADS", threads, 1);
        for (size_t frames : {320u * 25, 320u * 25 + 100, 8000u}) {
            SCOPED_TRACE(std::to_string(frames) + " samples, " + threads + " threads");
            Bytes pcm = ramp(frames, 1), ours;
            // The odd step changes low and high bytes of the samples in turn, which gives both
            // small and large jumps.
            for (size_t i = 0; i < pcm.size(); i += 7)
                pcm[i] ^= 0x5A; // not too regular
            Format f = listed_format(gsm610_driver_proc, pcm16(1, 8000), WAVE_FORMAT_GSM610);
            // A call of 6400 bytes holds 3200 samples, or 10 blocks, so 8000 samples are spread
            // over three calls and the encoder has to carry its state between them.
            ASSERT_EQ(driver_convert(gsm610_driver_proc, pcm16(1, 8000), f, pcm, &ours, 6400),
                      MMSYSERR_NOERROR);
            EXPECT_TRUE(ours == libgsm_wav49(pcm.data(), pcm.size()));
        }
    }
    unsetenv("HALVEX_CODEC_THREADS");
}

} // namespace

namespace {

// What the program asks of the manager for a file of one of these codecs: a suggested decode
// format, a driver whose listing for that PCM holds the codec with the codec support flag, and
// streams both ways on it.
struct FoundCodec {
    DWORD tag;
    unsigned channels;
    DWORD rate;
    // Stays 0 until find_codec has a match, and so doubles as the sign that the search succeeded.
    HACMDRIVERID id;
};

// Called by the manager for each format it lists. Returning FALSE ends the listing, so it stops at
// the first format with the wanted tag, channels, rate and codec flag.
BOOL accept_format(HACMDRIVERID, LPACMFORMATDETAILSA d, DWORD_PTR inst, DWORD)
{
    FoundCodec *f = (FoundCodec *)inst;
    bool ok = d->dwFormatTag == f->tag && (d->fdwSupport & ACMDRIVERDETAILS_SUPPORTF_CODEC) &&
              d->pwfx->nChannels == f->channels && d->pwfx->nSamplesPerSec == f->rate;
    return ok ? FALSE : TRUE;
}

// Called by the manager for each driver. It opens the driver, lists what it can convert the
// reference PCM to, and records the driver's id on a match. FALSE ends the search, and a driver
// without the codec flag or one that fails to open is passed over.
BOOL find_codec(HACMDRIVERID id, DWORD_PTR inst, DWORD support)
{
    FoundCodec *f = (FoundCodec *)inst;
    if (!(support & ACMDRIVERDETAILS_SUPPORTF_CODEC))
        return TRUE;
    HACMDRIVER had;
    if (acmDriverOpen(&had, id, 0) != MMSYSERR_NOERROR)
        return TRUE;
    Format ref = pcm16(f->channels, f->rate);
    uint8_t buf[256];
    // The buffer first holds the PCM to convert from and then receives the listed formats, so it
    // is larger than the reference needs.
    memcpy(buf, ref.bytes.data(), ref.size());
    ACMFORMATDETAILSA d;
    memset(&d, 0, sizeof(d));
    d.cbStruct = sizeof(d);
    d.pwfx = (LPWAVEFORMATEX)buf;
    d.cbwfx = sizeof(buf);
    d.dwFormatTag = f->tag;
    FoundCodec probe = *f;
    // Success of the call does not say whether accept_format found anything, so the tag and the
    // flag left in d are checked as well.
    if (acmFormatEnumA(had, &d, accept_format, (DWORD_PTR)&probe, ACM_FORMATENUMF_CONVERT) ==
            MMSYSERR_NOERROR &&
        d.pwfx->wFormatTag == f->tag && (d.fdwSupport & ACMDRIVERDETAILS_SUPPORTF_CODEC))
        f->id = id;
    acmDriverClose(had, 0);
    return f->id ? FALSE : TRUE;
}

TEST_P(Driver, TheManagerSuggestsFindsAndStreamsIt)
{
    const DriverCase &d = GetParam();
    unsigned ch = d.max_channels;
    Format file = listed_format(d.proc, pcm16(ch, 22050), d.tag);
    file.wfx()->nAvgBytesPerSec = 16000; // as some writers leave it

    WAVEFORMATEX dec;
    memset(&dec, 0, sizeof(dec));
    dec.wFormatTag = WAVE_FORMAT_PCM;
    dec.nChannels = (WORD)ch;
    dec.nSamplesPerSec = 22050;
    ASSERT_EQ(acmFormatSuggest(nullptr, file.wfx(), &dec, sizeof(dec),
                               ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                   ACM_FORMATSUGGESTF_NSAMPLESPERSEC),
              MMSYSERR_NOERROR);
    EXPECT_EQ(memcmp(&dec, pcm16(ch, 22050).bytes.data(), 16), 0);

    FoundCodec f = {d.tag, ch, 22050, 0};
    ASSERT_EQ(acmDriverEnum(find_codec, (DWORD_PTR)&f, 0), MMSYSERR_NOERROR);
    ASSERT_NE(f.id, 0u);
    ACMDRIVERDETAILSA details;
    memset(&details, 0, sizeof(details));
    details.cbStruct = sizeof(details);
    ASSERT_EQ(acmDriverDetailsA(f.id, &details, 0), MMSYSERR_NOERROR);
    ACMDRIVERDETAILSA own;
    memset(&own, 0, sizeof(own));
    own.cbStruct = sizeof(own);
    d.proc(1, nullptr, ACMDM_DRIVER_DETAILS, (LPARAM)&own, 0);
    // Another installed driver could offer the same tag. Comparing the short names shows that the
    // one found is the driver under test.
    EXPECT_STREQ(details.szShortName, own.szShortName);

    HACMDRIVER had;
    ASSERT_EQ(acmDriverOpen(&had, f.id, 0), MMSYSERR_NOERROR);
    Format pcm = pcm16(ch, 22050);
    HACMSTREAM has;
    ASSERT_EQ(
        acmStreamOpen(&has, had, pcm.wfx(), file.wfx(), nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
        MMSYSERR_NOERROR);
    acmStreamClose(has, 0);
    ASSERT_EQ(
        acmStreamOpen(&has, had, file.wfx(), pcm.wfx(), nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
        MMSYSERR_NOERROR);
    acmStreamClose(has, 0);
    acmDriverClose(had, 0);

    // Through the manager the way the program converts, with the room the wrong byte rate gives.
    Bytes src = ramp(22050, ch), coded, back;
    ASSERT_EQ(manager_convert(pcm, file, src, &coded), MMSYSERR_NOERROR);
    ASSERT_EQ(manager_convert(file, pcm, coded, &back), MMSYSERR_NOERROR);
    EXPECT_GE(back.size(), src.size());
    Bytes direct;
    ASSERT_EQ(driver_convert(d.proc, pcm, file, src, &direct), MMSYSERR_NOERROR);
    // The manager's route and the direct one must produce the same bytes, although their calls may
    // be cut differently.
    EXPECT_TRUE(direct == coded);
}

} // namespace

namespace {

// A format that declares its blocks far larger than its samples need (nBlockAlign 0xFFFF with
// the samples of a 1024-byte block): every block but a stream's last is padded to the declared
// size, the last one keeps only what its samples need, and every sample comes back.
TEST(MsAdpcm, AStreamsLastBlockIsNotPaddedPastItsSamples)
{
    for (unsigned ch : {1u, 2u}) {
        const unsigned spb = 2 + (1024 - 7) * 2; // what 1024 bytes per channel hold
        Format f = listed_format(ms_adpcm_driver_proc, pcm16(ch, 22050), WAVE_FORMAT_ADPCM);
        ASSERT_FALSE(f.bytes.empty());
        f.wfx()->nBlockAlign = 0xFFFF;
        ((ADPCMWAVEFORMAT *)f.wfx())->wSamplesPerBlock = (WORD)spb;
        // The bytes a full set of samples fills: the headers, then half a byte for each later
        // sample. With spb at 2036 this is 7 + 1017 = 1024 in mono and 2048 in stereo.
        const unsigned needed = 7 * ch + (spb - 2) * ch / 2;
        struct Case {
            unsigned frames;
            size_t bytes;
        } cases[] = {
            {spb, needed},                                   // one block, the last
            {2 * spb, 0xFFFFu + needed},                     // a padded block, then the last
            {spb + 10, 0xFFFFu + 7 * ch + (8 * ch + 1) / 2}, // a padded block, then a short one
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(ch) + " channels, " + std::to_string(c.frames) + " frames");
            Bytes pcm(c.frames * 2 * ch);
            for (size_t i = 0; i < pcm.size(); i++)
                pcm[i] = (uint8_t)(i * 37 / 5);
            Bytes coded, back;
            ASSERT_EQ(
                driver_convert(ms_adpcm_driver_proc, pcm16(ch, 22050), f, pcm, &coded, 1u << 20),
                MMSYSERR_NOERROR);
            EXPECT_EQ(coded.size(), c.bytes);
            // Looks at the first block's padding, from the end of its data to the declared size,
            // and runs only for the cases with a block after it.
            for (size_t i = needed; i < 0xFFFFu && c.bytes > 0xFFFFu; i++)
                ASSERT_EQ(coded[i], 0) << "padding at " << i;
            ASSERT_EQ(
                driver_convert(ms_adpcm_driver_proc, f, pcm16(ch, 22050), coded, &back, 1u << 20),
                MMSYSERR_NOERROR);
            // The sizes match exactly, since the 8 samples per channel after the short block's
            // header fill whole bytes in mono and stereo alike.
            EXPECT_EQ(back.size(), pcm.size());
        }
    }
}

// Decodes hand-made blocks with the most extreme pairs and headers, then encodes the result with
// the same table. It checks statuses and sizes, not sample values.
TEST(MsAdpcm, ExtremeCoefficientsAndHeadersDecodeAndEncodeWithoutFault)
{
    // A table from a file may hold anything; samples at full scale drive the prediction's sum
    // past 32 bits.
    const int16_t coefs[2][2] = {{-32768, -32768}, {32767, 32767}};
    uint8_t b[sizeof(WAVEFORMATEX) + 4 + sizeof(coefs)];
    WAVEFORMATEX w;
    memset(&w, 0, sizeof(w));
    w.wFormatTag = WAVE_FORMAT_ADPCM;
    w.nChannels = 1;
    w.nSamplesPerSec = 8000;
    w.nAvgBytesPerSec = 4096;
    w.nBlockAlign = 64;
    w.wBitsPerSample = 4;
    w.cbSize = 4 + sizeof(coefs);
    memcpy(b, &w, sizeof(w));
    // A mono block of 64 bytes holds 2 + 57 * 2 = 116 samples, and the table has 2 pairs.
    uint16_t extra[2] = {2 + (64 - 7) * 2, 2};
    memcpy(b + sizeof(w), extra, 4);
    memcpy(b + sizeof(w) + 4, coefs, sizeof(coefs));
    Format f(b, sizeof(b));
    Bytes data(64 * 4, 0x77);
    // Writes the 7-byte header of each of the four blocks and leaves the codes after it at 0x77.
    // With pair 0 and both samples at -32768, the sum is 2 * 32768 * 32768 = 2147483648, one more
    // than a signed 32-bit integer holds.
    for (size_t blk = 0; blk < data.size(); blk += 64) {
        data[blk] = (uint8_t)(blk / 64);            // predictors 0, 1, then out of range
        data[blk + 1] = 0xFF, data[blk + 2] = 0x7F; // delta 32767
        data[blk + 3] = 0x00, data[blk + 4] = 0x80; // sample1 -32768
        data[blk + 5] = 0x00, data[blk + 6] = 0x80; // sample2 -32768
    }
    Bytes pcm, again;
    ASSERT_EQ(driver_convert(ms_adpcm_driver_proc, f, pcm16(1, 8000), data, &pcm),
              MMSYSERR_NOERROR);
    EXPECT_EQ(pcm.size(), 4u * extra[0] * 2);
    ASSERT_EQ(driver_convert(ms_adpcm_driver_proc, pcm16(1, 8000), f, pcm, &again),
              MMSYSERR_NOERROR);
    // The decoded PCM is exactly four blocks long, so encoding it must fill four blocks again,
    // without a short one at the end.
    EXPECT_EQ(again.size(), data.size());
}

} // namespace
