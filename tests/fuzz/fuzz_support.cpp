/*
 * Support code for the fuzz targets: a scratch folder, format records read from the input, a
 * driver loop for ACM streams, and builders for seed data. run_stream pushes data through an open
 * stream in calls of varying size, each made by convert_once, which checks the byte counts. The
 * seed side goes from pcm_format and make_tone through find_format, which picks a compressed
 * format, to acm_convert, which does a plain conversion with large buffers. Format records travel
 * as Bytes holding the WAVEFORMATEX and its cbSize extra bytes.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "skorv_header.h"

// Stays at -1 until a target records whether its input was accepted (1) or refused (0).
int fuzz_outcome = -1;
bool fuzz_well_formed = false;

namespace {

// Empty until scratch_dir makes the folder, which is also how remove_scratch knows whether there
// is one.
std::string g_scratch;

// Runs at exit. The files go first because rmdir removes empty folders only.
void remove_scratch()
{
    if (g_scratch.empty())
        return;
    clear_dir(g_scratch);
    rmdir(g_scratch.c_str());
}

} // namespace

// Makes the folder on the first call and returns the same one afterwards. /dev/shm is preferred
// because it lives in memory and a target may write a file on each run; TMPDIR and then /tmp are
// the fallbacks.
const std::string &scratch_dir()
{
    if (g_scratch.empty()) {
        const char *base = nullptr;
        struct stat st;
        if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
            base = "/dev/shm";
        else if (!(base = std::getenv("TMPDIR")))
            base = "/tmp";
        std::string tmpl = std::string(base) + "/halvex-fuzz-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated
        // buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        FUZZ_CHECK(mkdtemp(buf.data()) != nullptr, "cannot make a scratch folder in %s", base);
        g_scratch = buf.data();
        std::atexit(remove_scratch);
    }
    return g_scratch;
}

void clear_dir(const std::string &dir)
{
    for (const std::string &name : list_dir(dir))
        unlink((dir + "/" + name).c_str());
}

void silence_stdout()
{
#ifndef HALVEX_FUZZ_LIBFUZZER
    /* In the ordinary suite GoogleTest reports on stdout. */
    return;
#endif
    // Text still buffered has to leave before descriptor 1 changes, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
    }
}

// Takes a length byte and that many bytes, then makes the record as long as it claims to be, so
// that a codec reading cbSize extra bytes stays inside the buffer. Missing bytes become zeros and
// surplus ones are cut: 30 bytes with cbSize 2 become 20. For PCM, cbSize is ignored.
Bytes read_format(InputReader &in)
{
    Bytes f = in.bytes(in.u8());
    if (f.size() < sizeof(WAVEFORMATEX))
        f.resize(sizeof(WAVEFORMATEX), 0);
    const WAVEFORMATEX *w = reinterpret_cast<const WAVEFORMATEX *>(f.data());
    if (w->wFormatTag != WAVE_FORMAT_PCM) {
        // Worked out before the resize, which may move the storage that w points into.
        size_t whole = sizeof(WAVEFORMATEX) + w->cbSize;
        f.resize(whole, 0);
    }
    return f;
}

// Counterpart of read_format. The length is a single byte, so the record must not exceed 255
// bytes.
void put_format(Bytes &b, const Bytes &format)
{
    b.push_back(uint8_t(format.size()));
    put_bytes(b, format.data(), format.size());
}

namespace {

/* One acmStreamConvert call on copies of the source bytes and a destination of dst_size bytes,
 * both allocated to their exact size so that any access beyond them is caught. */
MMRESULT convert_once(HACMSTREAM has, const WAVEFORMATEX *src, const WAVEFORMATEX *dst,
                      const uint8_t *bytes, DWORD n, DWORD dst_size, DWORD flags, DWORD *used,
                      DWORD *produced)
{
    // malloc(0) may return null, so an empty buffer still gets one byte.
    uint8_t *in = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    uint8_t *out = static_cast<uint8_t *>(std::malloc(dst_size ? dst_size : 1));
    if (n)
        std::memcpy(in, bytes, n);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = in;
    h.cbSrcLength = n;
    h.pbDst = out;
    h.cbDstLength = dst_size;
    MMRESULT r = acmStreamPrepareHeader(has, &h, 0);
    *used = *produced = 0;
    if (r == MMSYSERR_NOERROR) {
        r = acmStreamConvert(has, &h, flags);
        if (r == MMSYSERR_NOERROR) {
            FUZZ_CHECK(h.cbSrcLengthUsed <= n, "took %u of %u source bytes", h.cbSrcLengthUsed, n);
            FUZZ_CHECK(h.cbDstLengthUsed <= dst_size, "wrote %u into %u bytes", h.cbDstLengthUsed,
                       dst_size);
            // A zero nBlockAlign can come from an arbitrary format record and would divide by
            // zero.
            if (dst->wFormatTag == WAVE_FORMAT_PCM && dst->nBlockAlign)
                FUZZ_CHECK(h.cbDstLengthUsed % dst->nBlockAlign == 0,
                           "PCM output of %u bytes is not whole frames of %u", h.cbDstLengthUsed,
                           dst->nBlockAlign);
            /* Blocks of a fixed size; an MPEG Layer-3 stream has frames of its own sizes. */
            if ((flags & ACM_STREAMCONVERTF_BLOCKALIGN) && !(flags & ACM_STREAMCONVERTF_END) &&
                src->nBlockAlign && src->wFormatTag != WAVE_FORMAT_MPEGLAYER3)
                FUZZ_CHECK(h.cbSrcLengthUsed % src->nBlockAlign == 0,
                           "a block-aligned call took %u bytes, blocks of %u", h.cbSrcLengthUsed,
                           src->nBlockAlign);
            *used = h.cbSrcLengthUsed;
            *produced = h.cbDstLengthUsed;
        }
        // Done after a failed conversion too, and before the buffers are freed, because the
        // prepared header still refers to them.
        MMRESULT u = acmStreamUnprepareHeader(has, &h, 0);
        FUZZ_CHECK(u == MMSYSERR_NOERROR, "unprepare after a conversion: %u", u);
    }
    std::free(in);
    std::free(out);
    return r;
}

} // namespace

// Returns the number of bytes produced. The first loop offers data in random pieces without END;
// the second flushes with END. Both have a call limit, so a stream that makes no progress cannot
// hang the run. A conversion error in the first loop returns at once without a flush, while one in
// the second just ends it.
size_t run_stream(HACMSTREAM has, const WAVEFORMATEX *src, const WAVEFORMATEX *dst,
                  const Bytes &data, CallSizes &sizes)
{
    size_t consumed = 0, total = 0;
    int idle = 0;
    /* Destination blocks are allocated to their exact size for every call; keep them modest
     * so that the fuzzer stays fast. */
    const DWORD big = 1u << 18;
    for (int calls = 0; calls < 1024 && consumed < data.size(); ++calls) {
        size_t rest = data.size() - consumed;
        DWORD n = sizes.size(DWORD(std::min<size_t>(rest, big)));
        DWORD dst_size;
        uint32_t pick = sizes.next() % 4;
        if (idle) {
            /* Nothing was taken: offer more input and more room, up to a limit. */
            DWORD grow = DWORD(4096u) << std::min(idle, 6);
            n = DWORD(std::min<size_t>(rest, std::max<DWORD>(n, grow)));
            dst_size = std::min<DWORD>(big, grow * 4);
        } else if (pick <= 1) {
            // Half of the ordinary calls use the size the stream asks for. The others use a random
            // size, tiny or up to 64 KiB, to try destinations that are too small.
            DWORD need = 0;
            if (acmStreamSize(has, n, &need, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
                need > big)
                need = big;
            dst_size = need;
        } else {
            dst_size = sizes.size(pick == 2 ? 64 : 65536);
        }
        DWORD flags = (sizes.next() & 1) ? ACM_STREAMCONVERTF_BLOCKALIGN : 0;
        if (calls == 0 && (sizes.next() & 1))
            flags |= ACM_STREAMCONVERTF_START;
        DWORD used, produced;
        MMRESULT r = convert_once(has, src, dst, data.data() + consumed, n, dst_size, flags, &used,
                                  &produced);
        if (r != MMSYSERR_NOERROR)
            return total;
        consumed += used;
        total += produced;
        // Output without input still counts as progress, since a codec may be emptying its own
        // buffer. The eleventh fruitless call in a row gives up and goes on to the flush.
        if (used == 0 && produced == 0) {
            if (++idle > 10)
                break;
        } else {
            idle = 0;
        }
    }
    /* Flush: what is left, with END, until the stream gives nothing more. */
    for (int calls = 0; calls < 64; ++calls) {
        DWORD n = DWORD(std::min<size_t>(data.size() - consumed, big));
        DWORD room = 0;
        if (acmStreamSize(has, n, &room, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR || room > big)
            room = big;
        // With all input taken n is 0 and the suggested size may be 0 too, yet the codec can still
        // hold output, so there is a minimum of room.
        room = std::max<DWORD>(room, 65536);
        DWORD used, produced;
        MMRESULT r = convert_once(has, src, dst, data.data() + consumed, n, room,
                                  ACM_STREAMCONVERTF_END, &used, &produced);
        if (r != MMSYSERR_NOERROR)
            break;
        consumed += used;
        total += produced;
        if (used == 0 && produced == 0)
            break;
    }
    return total;
}

/* ---- seed building ------------------------------------------------------------------------ */

WAVEFORMATEX pcm_format(uint16_t channels, uint32_t rate, uint16_t bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Two channels of 16 bits give 4 bytes a frame, and at 44100 Hz 176400 bytes a second.
    f.nBlockAlign = uint16_t(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.cbSize = 0;
    return f;
}

// Gives the same bytes for the same arguments, because the noise starts from a fixed value.
// Channels get different pitches, 440 Hz and 660 Hz for the first two, so that a mix-up between
// them changes the data.
Bytes make_tone(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames)
{
    Bytes out;
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint16_t c = 0; c < channels; ++c) {
            noise = noise * 1103515245u + 12345u;
            double t = double(i) / rate;
            // Tone and noise together stay within 0.45 of full scale, so neither sample width can
            // overflow: 16-bit samples stay below 14746 in size, and 8-bit ones lie between 71 and
            // 185 around the midpoint 128.
            double v = 0.4 * std::sin(2 * M_PI * (440.0 + 220.0 * c) * t) +
                       0.05 * (double((noise >> 16) & 0x7fff) / 16384.0 - 1.0);
            if (bits == 8) {
                out.push_back(uint8_t(128 + int(v * 127)));
            } else {
                int16_t s = int16_t(v * 32767);
                put16(out, uint16_t(s));
            }
        }
    }
    return out;
}

// Copies a record with its extra bytes, so a non-PCM format must really have cbSize bytes behind
// it. For PCM the cbSize field, bytes 16 and 17, is set to zero, as it may hold anything there.
Bytes format_bytes(const WAVEFORMATEX *format)
{
    Bytes b;
    size_t n = sizeof(WAVEFORMATEX) + (format->wFormatTag == WAVE_FORMAT_PCM ? 0 : format->cbSize);
    put_bytes(b, format, n);
    if (format->wFormatTag == WAVE_FORMAT_PCM) {
        b[16] = 0;
        b[17] = 0;
    }
    return b;
}

// Converts all of data and returns the output, or an empty result on any failure, never a partial
// one. A driver of 0 leaves had null, and ACM then chooses a driver itself.
Bytes acm_convert(HACMDRIVERID driver, const WAVEFORMATEX *src, const WAVEFORMATEX *dst,
                  const Bytes &data)
{
    Bytes out;
    HACMDRIVER had = nullptr;
    if (driver != 0 && acmDriverOpen(&had, driver, 0) != MMSYSERR_NOERROR)
        return out;
    Bytes src_copy = format_bytes(src), dst_copy = format_bytes(dst);
    HACMSTREAM has = nullptr;
    if (acmStreamOpen(&has, had, reinterpret_cast<LPWAVEFORMATEX>(src_copy.data()),
                      reinterpret_cast<LPWAVEFORMATEX>(dst_copy.data()), nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        if (had)
            acmDriverClose(had, 0);
        return out;
    }
    const DWORD pass = 65536;
    Bytes in(pass);
    Bytes buf(8u << 20);
    size_t consumed = 0;
    bool ok = true;
    for (int guard = 0; guard < 100000; ++guard) {
        size_t rest = data.size() - consumed;
        // Data of exactly 65536 bytes is not the last pass; a second pass with n = 0 follows, so
        // END is sent in that case as well.
        bool last = rest < pass;
        DWORD n = DWORD(last ? rest : pass);
        if (n)
            std::memcpy(in.data(), data.data() + consumed, n);
        ACMSTREAMHEADER h{};
        h.cbStruct = sizeof h;
        h.pbSrc = in.data();
        h.cbSrcLength = n;
        h.pbDst = buf.data();
        h.cbDstLength = DWORD(buf.size());
        if (acmStreamPrepareHeader(has, &h, 0) != MMSYSERR_NOERROR) {
            ok = false;
            break;
        }
        MMRESULT r = acmStreamConvert(
            has, &h, last ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN);
        acmStreamUnprepareHeader(has, &h, 0);
        if (r != MMSYSERR_NOERROR) {
            ok = false;
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + h.cbDstLengthUsed);
        consumed += h.cbSrcLengthUsed;
        // A final pass may take just part of its input, and then the loop offers the rest again.
        // It ends when all is taken or nothing moves.
        if (last && (h.cbSrcLengthUsed == n || (h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0)))
            break;
        // The next pass would offer the same bytes again, so a full pass without any movement
        // counts as a failure.
        if (!last && h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0) {
            ok = false;
            break;
        }
    }
    acmStreamClose(has, 0);
    if (had)
        acmDriverClose(had, 0);
    if (!ok)
        out.clear();
    return out;
}

namespace {

// Passed through the enumeration's instance value: the first four fields are what is wanted, found
// and driver are the answer. A max_bytes of 0 means no limit.
struct FormatPick {
    uint16_t tag;
    uint16_t channels;
    uint32_t rate;
    uint32_t max_bytes;
    Bytes found;
    HACMDRIVERID driver;
};

// Returning TRUE goes on to the next format and FALSE stops, so the first match wins in the order
// ACM lists them.
BOOL pick_format(HACMDRIVERID hadid, LPACMFORMATDETAILSA fd, DWORD_PTR instance, DWORD)
{
    FormatPick *p = reinterpret_cast<FormatPick *>(instance);
    const WAVEFORMATEX *f = fd->pwfx;
    if (f->wFormatTag != p->tag || f->nChannels != p->channels || f->nSamplesPerSec != p->rate)
        return TRUE;
    if (p->max_bytes && f->nAvgBytesPerSec > p->max_bytes)
        return TRUE;
    p->found = format_bytes(f);
    p->driver = hadid;
    return FALSE;
}

} // namespace

Bytes find_format(const WAVEFORMATEX *pcm, uint16_t tag, uint32_t max_bytes_per_sec,
                  HACMDRIVERID *driver)
{
    DWORD max_size = 0;
    if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &max_size) != MMSYSERR_NOERROR ||
        max_size < sizeof(WAVEFORMATEX))
        max_size = 1024;
    FormatPick pick{tag, pcm->nChannels, pcm->nSamplesPerSec, max_bytes_per_sec, {}, 0};
    Bytes buf(max_size);
    // With ACM_FORMATENUMF_CONVERT the buffer must hold the source format on entry. No flag
    // narrows the tag, channels or rate, so pick_format does that.
    std::memcpy(buf.data(), pcm, sizeof(WAVEFORMATEX));
    ACMFORMATDETAILSA fd{};
    fd.cbStruct = sizeof fd;
    fd.dwFormatTag = tag;
    fd.pwfx = reinterpret_cast<LPWAVEFORMATEX>(buf.data());
    fd.cbwfx = max_size;
    acmFormatEnumA(nullptr, &fd, pick_format, reinterpret_cast<DWORD_PTR>(&pick),
                   ACM_FORMATENUMF_CONVERT);
    // Nothing listed matched, so ACM is asked for a suggestion with the same tag, channels and
    // rate. The byte rate limit plays no part here, and driver stays 0, which acm_convert takes as
    // a free choice of driver.
    if (pick.found.empty()) {
        Bytes dst(max_size);
        WAVEFORMATEX *d = reinterpret_cast<WAVEFORMATEX *>(dst.data());
        d->wFormatTag = tag;
        d->nChannels = pcm->nChannels;
        d->nSamplesPerSec = pcm->nSamplesPerSec;
        WAVEFORMATEX src = *pcm;
        if (acmFormatSuggest(nullptr, &src, d, max_size,
                             ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                 ACM_FORMATSUGGESTF_NSAMPLESPERSEC) == MMSYSERR_NOERROR)
            pick.found = format_bytes(d);
    }
    if (driver)
        *driver = pick.driver;
    return pick.found;
}
