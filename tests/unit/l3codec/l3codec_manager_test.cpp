// The module added to the codec manager as a local driver function and used through the
// manager's operations: driver and format search, suggestion, streams, driver messages.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "acm.h"
#include "l3codec_harness.h"
#include "l3codec_msg.h"

namespace {

HACMDRIVERID l3_driver_id()
{
    // Registered once and reused. A second registration would put the same formats in the manager
    // twice under different ids, and the test that compares the found id with this one could meet
    // the other.
    static HACMDRIVERID id = 0;
    if (!id) {
        void *h = dlopen(HALVEX_BUILD_DIR "/L3CODECP.ACM", RTLD_NOW | RTLD_LOCAL);
        if (!h)
            abort();
        LPARAM proc = (LPARAM)dlsym(h, "DriverProc");
        if (acmDriverAddA(&id, (HINSTANCE)h, proc, 0, ACM_DRIVERADDF_FUNCTION) != 0)
            abort();
    }
    return id;
}

// The state of one search, handed through the manager's enumeration as the instance value and
// filled in by format_cb(). found stays 0 until a format matches, and driver_cb() reads that to
// decide whether to go on.
struct Search {
    HACMDRIVERID found;
    WAVEFORMATEX reference;
    DWORD ceiling_bytes; // 0: any
    Bytes format;
};

// Returning 1 asks for the next format, 0 ends the enumeration. With a ceiling set, formats above
// it or with other channels or another rate are passed over. Since the driver lists its highest
// bit rate first, the first match is the nearest one at or under the ceiling.
BOOL format_cb(HACMDRIVERID id, LPACMFORMATDETAILSA d, DWORD_PTR inst, DWORD)
{
    Search *s = (Search *)inst;
    const WAVEFORMATEX *f = d->pwfx;
    if (s->ceiling_bytes &&
        (f->nAvgBytesPerSec > s->ceiling_bytes || f->nChannels != s->reference.nChannels ||
         f->nSamplesPerSec != s->reference.nSamplesPerSec))
        return 1;
    if (d->dwFormatTag != WAVE_FORMAT_MPEGLAYER3 ||
        !(d->fdwSupport & ACMDRIVERDETAILS_SUPPORTF_CODEC))
        return 1;
    s->found = id;
    // Copies the format with its extra bytes: 18 + 12 = 30 for Layer-3.
    s->format.assign((uint8_t *)f, (uint8_t *)f + sizeof(WAVEFORMATEX) + f->cbSize);
    return 0;
}

// Opens one driver and lists its Layer-3 formats for the reference PCM format. It returns 0, which
// ends the search over drivers, when a format was found or a call failed, and 1 only when the
// listing went through without a match.
BOOL driver_cb(HACMDRIVERID id, DWORD_PTR inst, DWORD)
{
    Search *s = (Search *)inst;
    HACMDRIVER had;
    if (acmDriverOpen(&had, id, 0))
        return 0;
    DWORD size = 0;
    acmMetrics((HACMOBJ)had, ACM_METRIC_MAX_SIZE_FORMAT, &size);
    // The buffer must hold at least a plain WAVEFORMATEX, since 18 bytes of the reference are
    // copied into it.
    if (size < 18)
        size = 18;
    Bytes scratch(size, 0);
    // The enumeration reads its source format from this buffer and writes the results into it, so
    // cbSize names the room behind the first 18 bytes: 30 - 18 = 12 for this driver.
    memcpy(scratch.data(), &s->reference, 18);
    ((WAVEFORMATEX *)scratch.data())->cbSize = (WORD)(size - 18);
    ACMFORMATDETAILSA d;
    memset(&d, 0, sizeof d);
    d.cbStruct = sizeof d;
    d.pwfx = (LPWAVEFORMATEX)scratch.data();
    d.cbwfx = size;
    d.dwFormatTag = WAVE_FORMAT_MPEGLAYER3;
    MMRESULT r = acmFormatEnumA(had, &d, format_cb, (DWORD_PTR)s, ACM_FORMATENUMF_CONVERT);
    acmDriverClose(had, 0);
    return !s->found && r == 0;
}

// The search the program makes: the first driver that lists MPEG Layer-3 for the PCM format,
// then its first format under the byte-rate ceiling.
TEST(Manager, NegotiationFindsTheNearestBitRate)
{
    // A ceiling of 15999 just misses 128 kbps (16000 bytes per second), so the next step, 112 kbps
    // or 14000, must come. A ceiling of 100000 lies above the whole list and gives its top, 320
    // kbps or 40000.
    HACMDRIVERID id = l3_driver_id();
    struct Case {
        uint32_t rate;
        int channels;
        DWORD ceiling;
        DWORD expect_bytes;
    } cases[] = {{44100, 2, 16000, 16000},
                 {44100, 2, 15999, 14000},
                 {22050, 1, 8000, 8000},
                 {8000, 1, 2000, 2000},
                 {48000, 2, 100000, 40000}};
    for (const Case &c : cases) {
        // The first search has no ceiling and runs over the drivers of the manager, to find which
        // one serves the format. The second goes straight to that driver with the ceiling set and
        // must stop with 0, which means found.
        Search s{0, pcm_format(c.channels, c.rate, 16), 0, {}};
        ASSERT_EQ(acmDriverEnum(driver_cb, (DWORD_PTR)&s, 0), 0u);
        ASSERT_EQ(s.found, id);
        HACMDRIVER had;
        ASSERT_EQ(acmDriverOpen(&had, id, 0), 0u);
        DWORD size = 0;
        EXPECT_EQ(acmMetrics((HACMOBJ)had, ACM_METRIC_MAX_SIZE_FORMAT, &size), 0u);
        EXPECT_EQ(size, 30u);
        acmDriverClose(had, 0);
        Search f{0, s.reference, c.ceiling, {}};
        ASSERT_EQ(driver_cb(id, (DWORD_PTR)&f, 0), 0);
        ASSERT_EQ(f.format.size(), 30u);
        const WAVEFORMATEX *w = (const WAVEFORMATEX *)f.format.data();
        EXPECT_EQ(w->nAvgBytesPerSec, c.expect_bytes) << c.rate;
    }

    // Only tag, channels and rate are filled in as the request. The driver has to add the width,
    // block size and byte rate, and the comparison with a complete 16-bit format checks them
    // together.
    MPEGLAYER3WAVEFORMAT m = mp3_format(2, 32000, 96);
    WAVEFORMATEX pcm;
    memset(&pcm, 0, sizeof pcm);
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = 2;
    pcm.nSamplesPerSec = 32000;
    ASSERT_EQ(acmFormatSuggest(nullptr, &m.wfx, &pcm, sizeof pcm, 0x70000), 0u);
    WAVEFORMATEX want = pcm_format(2, 32000, 16);
    EXPECT_EQ(memcmp(&pcm, &want, sizeof pcm), 0);
}

// Streams opened, prepared and converted as the program and the packer do it; at the end the
// stream is asked for its status (into *status, the answer into *asked).
Bytes convert_all(HACMDRIVER had, WAVEFORMATEX *src, WAVEFORMATEX *dst, const Bytes &in,
                  uint32_t out_size, bool *ok, L3STREAMSTATUS *status, LRESULT *asked)
{
    Bytes result;
    *ok = false;
    HACMSTREAM has;
    if (acmStreamOpen(&has, had, src, dst, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME))
        return result;
    // Both buffers keep their size and address for the whole conversion, because the prepared
    // header points into them.
    Bytes ib(65536), ob(out_size);
    ACMSTREAMHEADER h;
    memset(&h, 0, sizeof h);
    h.cbStruct = sizeof h;
    h.pbSrc = ib.data();
    h.cbSrcLength = 65536;
    h.pbDst = ob.data();
    h.cbDstLength = out_size;
    MMRESULT st = acmStreamPrepareHeader(has, &h, 0);
    uint32_t consumed = 0;
    int guard = 0;
    // The guard ends a stream that keeps answering without finishing. Leaving that way gives *ok =
    // false, as not all input was consumed.
    while (st == 0 && consumed < in.size() && guard++ < 100000) {
        uint32_t rest = (uint32_t)in.size() - consumed;
        DWORD flags = ACM_STREAMCONVERTF_BLOCKALIGN;
        if (rest >= 65536) {
            memcpy(ib.data(), in.data() + consumed, 65536);
        } else {
            // The manager requires a header to be unprepared before its length changes. The
            // shorter length is then prepared again for the END call, and for further ones if some
            // of the rest stays unused.
            acmStreamUnprepareHeader(has, &h, 0);
            h.cbSrcLength = rest;
            acmStreamPrepareHeader(has, &h, 0);
            memset(ib.data(), 0, 65536);
            memcpy(ib.data(), in.data() + consumed, rest);
            flags = ACM_STREAMCONVERTF_END;
        }
        st = acmStreamConvert(has, &h, flags);
        // Only what the stream reports as used is skipped. The remainder is copied to the front of
        // the buffer for the next pass.
        consumed += h.cbSrcLengthUsed;
        if (st == 0)
            result.insert(result.end(), ob.data(), ob.data() + h.cbDstLengthUsed);
        if (st == 0 && h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0)
            break;
    }
    memset(status, 0, sizeof *status);
    // A record one byte too short has to be refused. The full size is asked right after it, and
    // the refusal is checked only for streams that have a status at all.
    status->cbStruct = sizeof *status - 1;
    LRESULT short_record = acmStreamMessage(has, L3CODEC_MSG_GET_STREAM_STATUS, (LPARAM)status, 0);
    status->cbStruct = sizeof *status;
    *asked = acmStreamMessage(has, L3CODEC_MSG_GET_STREAM_STATUS, (LPARAM)status, 0);
    if (*asked != ACMERR_NOTPOSSIBLE) {
        EXPECT_EQ(short_record, (LRESULT)MMSYSERR_INVALPARAM);
    }
    acmStreamUnprepareHeader(has, &h, 0);
    acmStreamClose(has, 0);
    *ok = st == 0 && consumed == in.size();
    return result;
}

TEST(Manager, EncodeAndDecodeThroughStreams)
{
    // Set before a stream is opened, so the driver uses the same decoder variant as
    // reference_decode() and the outputs can be compared byte for byte.
    setenv("HALVEX_MPG123_DECODER", "generic", 1);
    HACMDRIVERID id = l3_driver_id();
    HACMDRIVER had;
    ASSERT_EQ(acmDriverOpen(&had, id, 0), 0u);
    const uint32_t rate = 44100, n = 150000; // more than one pass of input either way
    std::vector<int16_t> signal = make_signal(2, rate, n);
    Bytes pcm((uint8_t *)signal.data(), (uint8_t *)signal.data() + signal.size() * 2);
    WAVEFORMATEX pcm_fmt = pcm_format(2, rate, 16);
    MPEGLAYER3WAVEFORMAT mp3_fmt = mp3_format(2, rate, 128);
    bool ok;
    L3STREAMSTATUS status;
    LRESULT asked;
    // The packer's output size for PCM to 16,000 bytes per second: 65536 * 16000 / 176400 * 1.5.
    Bytes mp3 = convert_all(had, &pcm_fmt, &mp3_fmt.wfx, pcm, 8916, &ok, &status, &asked);
    ASSERT_TRUE(ok);
    EXPECT_EQ(asked, (LRESULT)ACMERR_NOTPOSSIBLE); // an encoding stream has no such status
    Bytes tag(4096);
    DWORD size = (DWORD)tag.size();
    // Asked of the driver instance after convert_all() has closed the stream: the finished tag
    // frame has to outlive the stream that made it.
    ASSERT_EQ(acmDriverMessage(had, L3CODEC_MSG_GET_TAG_FRAME, (LPARAM)tag.data(), (LPARAM)&size),
              (LRESULT)0);
    std::vector<Frame> frames = frames_of(mp3, 0);
    ASSERT_FALSE(frames.empty());
    // The tag is written over the first frame in place, so its size must match the placeholder's
    // exactly or the following frames would be damaged.
    ASSERT_EQ(frames[0].size, size);
    memcpy(mp3.data(), tag.data(), size);

    // The program's output size for 16,000 bytes per second to 176,400: 1,083,801 bytes.
    Bytes out = convert_all(had, &mp3_fmt.wfx, &pcm_fmt, mp3, 1083801, &ok, &status, &asked);
    ASSERT_TRUE(ok);
    // The tag's delay and padding values trim the output to the original 150,000 samples, 600,000
    // bytes, instead of whole frames.
    EXPECT_EQ(out.size(), (size_t)n * 4);
    EXPECT_TRUE(out == reference_decode(mp3, 2, rate, 16));
    // The decoding stream's status, through the manager: every frame the tag counts came.
    ASSERT_EQ(asked, (LRESULT)MMSYSERR_NOERROR);
    // The first frame is the tag frame, which counts neither as decoded nor in its own total.
    EXPECT_EQ(status.dwFramesDecoded, frames.size() - 1);
    EXPECT_EQ(status.dwTagFrames, frames.size() - 1);
    EXPECT_EQ(status.dwSamplesOut, n);
    EXPECT_EQ(status.dwSamplesPerFrame, 1152u);
    EXPECT_EQ(status.dwFramesLost + status.dwFramesForeign, 0u);
    acmDriverClose(had, 0);
}

} // namespace
