/*
 * Converts whole audio buffers through the codec manager: a WAV's own format to PCM in memory, and
 * PCM to MPEG Layer-3 in a file. Both directions go through run_stream, which cuts the input into
 * passes and hands the output to a sink, either a vector or a file descriptor. The Layer-3 driver
 * is kept in two static handles, so codec_load_l3 must succeed before formats are listed or audio
 * is encoded; for decoding, the manager picks the driver. Encoding takes a format record such as
 * codec_find_mp3_format returns, and ends by replacing the stream's first frame with the delay
 * tag.
 */
#include "codec.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "acmdrv.h"
#include "l3codec_msg.h"
#include "mpeg.h"
#include "riff.h"

// Set together by codec_load_l3 and cleared together on failure or unload; a nonzero l3_driver
// means that the driver is registered.
static HMODULE l3_module;
static HACMDRIVERID l3_driver;

#define L3_MODULE_NAME "L3CODECP.ACM"
#define PASS_BYTES 65536u

// Each failure undoes the steps before it and clears the handles, so a later call starts again
// from LoadLibraryA.
int codec_load_l3(std::string *error)
{
    if (l3_driver)
        return 1;
    l3_module = LoadLibraryA(L3_MODULE_NAME);
    if (!l3_module) {
        *error = "cannot load the codec module " L3_MODULE_NAME
                 " (looked beside halvex-pack and in ../lib/halvex)";
        return 0;
    }
    FARPROC proc = GetProcAddress(l3_module, "DriverProc");
    if (!proc) {
        *error = "the codec module " L3_MODULE_NAME " has no DriverProc";
        FreeLibrary(l3_module);
        l3_module = nullptr;
        return 0;
    }
    // The manager calls proc directly (ACM_DRIVERADDF_FUNCTION), so the module has to stay loaded
    // for as long as the driver is registered.
    MMRESULT st = acmDriverAddA(&l3_driver, l3_module, (LPARAM)proc, 0,
                                ACM_DRIVERADDF_FUNCTION | ACM_DRIVERADDF_LOCAL);
    if (st != MMSYSERR_NOERROR || !l3_driver) {
        *error = "the codec manager refused the driver of " L3_MODULE_NAME " (status " +
                 std::to_string(st) + ")";
        l3_driver = 0;
        FreeLibrary(l3_module);
        l3_module = nullptr;
        return 0;
    }
    return 1;
}

// The driver is removed before its module is freed, because its entry point lies in that module.
// Clearing both handles makes a second call harmless and lets codec_load_l3 run again.
void codec_unload_l3(void)
{
    if (l3_driver)
        acmDriverRemove(l3_driver, 0);
    l3_driver = 0;
    if (l3_module)
        FreeLibrary(l3_module);
    l3_module = nullptr;
}

/* Runs one conversion stream over length source bytes in passes of whole source blocks, the
 * last pass flushed with ACM_STREAMCONVERTF_END. Each pass's output goes to sink. */
typedef int (*SinkFn)(void *ctx, const uint8_t *bytes, uint32_t n, std::string *error);

// Returns 1 once the codec has taken all the input in a pass flagged as the last, 0 with *error
// set otherwise. Output already given to sink before a failure stays there. With length 0 it still
// makes one empty END pass, so the codec gets its flush.
static int run_stream(HACMSTREAM has, uint32_t block, const uint8_t *data, uint32_t length,
                      SinkFn sink, void *ctx, std::string *error)
{
    // A format record may carry a block size of 0, which would divide by zero below.
    if (block == 0)
        block = 1;
    // The largest multiple of block within 65536 bytes: block 6 gives 10922 * 6 = 65532. A larger
    // block becomes a pass of its own.
    uint32_t pass = PASS_BYTES >= block ? PASS_BYTES / block * block : block;
    DWORD dst_size = 0;
    // Without a usable estimate from the codec, eight output bytes per input byte are assumed:
    // 524288 for a pass of 65536, 589824 with the reserve added below.
    if (acmStreamSize(has, pass, &dst_size, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
        dst_size == 0)
        dst_size = pass * 8;
    /* Room for what an encoder or decoder holds back and flushes at the end. */
    dst_size += 65536;
    std::vector<uint8_t> out(dst_size);
    std::vector<uint8_t> in(pass);

    uint32_t pos = 0;
    int stalls = 0;
    for (;;) {
        uint32_t rest = length - pos;
        uint32_t n = rest < pass ? rest : pass;
        // A remainder of exactly one pass is already the last, so no empty pass follows it.
        int last = n == rest;
        if (n)
            memcpy(in.data(), data + pos, n);
        ACMSTREAMHEADER h;
        memset(&h, 0, sizeof h);
        h.cbStruct = sizeof h;
        h.pbSrc = in.data();
        h.cbSrcLength = n;
        h.pbDst = out.data();
        h.cbDstLength = dst_size;
        MMRESULT st = acmStreamPrepareHeader(has, &h, 0);
        if (st != MMSYSERR_NOERROR) {
            *error = "cannot prepare a conversion header (status " + std::to_string(st) + ")";
            return 0;
        }
        st = acmStreamConvert(has, &h, last ? ACM_STREAMCONVERTF_END
                                            : ACM_STREAMCONVERTF_BLOCKALIGN);
        // Unprepared before the status is looked at, so that a failed conversion does not leave
        // the header prepared.
        acmStreamUnprepareHeader(has, &h, 0);
        if (st != MMSYSERR_NOERROR) {
            *error = "the conversion failed at byte " + std::to_string(pos) + " (status " +
                     std::to_string(st) + ")";
            return 0;
        }
        if (h.cbSrcLengthUsed > n || h.cbDstLengthUsed > dst_size) {
            *error = "the codec reported more bytes than it was given";
            return 0;
        }
        if (h.cbDstLengthUsed && !sink(ctx, out.data(), h.cbDstLengthUsed, error))
            return 0;
        // Only what the codec took is skipped; the next pass starts with the bytes it left.
        pos += h.cbSrcLengthUsed;
        // A last pass that was taken only in part is followed by another with the rest, flagged
        // END again.
        if (last && h.cbSrcLengthUsed == n)
            return 1;
        // A codec may need a call without visible progress, but the third such call in a row ends
        // the loop, which could otherwise run forever.
        if (h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0) {
            if (++stalls > 2) {
                *error = "the codec stopped taking input at byte " + std::to_string(pos);
                return 0;
            }
        } else {
            stalls = 0;
        }
    }
}

// Sink for decoding: ctx is the output vector. The sum is made in 64 bits, and the total is kept
// within what a 32-bit length can hold, 0xFFFFFFFF bytes.
static int append_vector(void *ctx, const uint8_t *bytes, uint32_t n, std::string *error)
{
    std::vector<uint8_t> *v = (std::vector<uint8_t> *)ctx;
    if ((uint64_t)v->size() + n > 0xFFFFFFFFull) {
        *error = "the decoded audio is 4 GiB or more";
        return 0;
    }
    v->insert(v->end(), bytes, bytes + n);
    return 1;
}

int codec_decode_to_pcm(const uint8_t *fmt, const uint8_t *data, uint32_t length,
                        WAVEFORMATEX *pcm, std::vector<uint8_t> *out, std::string *error)
{
    WAVEFORMATEX head;
    // Copied rather than cast, since fmt points into raw bytes with no promise of alignment;
    // cbSize then tells how many bytes follow the fixed part.
    memcpy(&head, fmt, sizeof head);
    std::vector<uint8_t> src(fmt, fmt + sizeof(WAVEFORMATEX) + head.cbSize);
    LPWAVEFORMATEX s = (LPWAVEFORMATEX)src.data();
    std::string name = format_tag_name(head.wFormatTag);

    memset(pcm, 0, sizeof *pcm);
    pcm->wFormatTag = WAVE_FORMAT_PCM;
    pcm->nChannels = head.nChannels;
    pcm->nSamplesPerSec = head.nSamplesPerSec;
    // Tag, channels and sample rate are fixed by the flags, which leaves the sample size to the
    // driver. The result is compared with the request again before it is used.
    MMRESULT st = acmFormatSuggest(nullptr, s, pcm, sizeof *pcm,
                                   ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                       ACM_FORMATSUGGESTF_NSAMPLESPERSEC);
    if (st != MMSYSERR_NOERROR || pcm->wFormatTag != WAVE_FORMAT_PCM ||
        pcm->nChannels != head.nChannels || pcm->nSamplesPerSec != head.nSamplesPerSec) {
        *error = "the codec manager knows no driver that decodes " + describe_format(head);
        return 0;
    }
    pcm->cbSize = 0;
    HACMSTREAM has = nullptr;
    st = acmStreamOpen(&has, nullptr, s, pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    if (st != MMSYSERR_NOERROR) {
        *error = "the codec manager cannot decode " + describe_format(head) + " to " +
                 describe_format(*pcm) + " (status " + std::to_string(st) + ")";
        return 0;
    }
    out->clear();
    int ok = run_stream(has, head.nBlockAlign, data, length, append_vector, out, error);
    acmStreamClose(has, 0);
    // Puts the format's name in front of the message that run_stream or the sink left.
    if (!ok)
        *error = "decoding " + name + ": " + *error;
    return ok;
}

struct ListedFormat {
    std::vector<uint8_t> bytes;
    DWORD support;
};

// Enumeration callback: instance is the list to fill. The record is copied because d->pwfx is the
// enumeration's buffer, used again for the next format. Returning TRUE keeps the enumeration
// going.
static BOOL collect_format(HACMDRIVERID, LPACMFORMATDETAILSA d, DWORD_PTR instance, DWORD)
{
    std::vector<ListedFormat> *list = (std::vector<ListedFormat> *)instance;
    const WAVEFORMATEX *f = d->pwfx;
    size_t n = sizeof(WAVEFORMATEX) + f->cbSize;
    // cbSize comes from the driver, so the copy is limited to the buffer's real size.
    if (n > d->cbwfx)
        n = d->cbwfx;
    ListedFormat lf;
    lf.bytes.assign((const uint8_t *)f, (const uint8_t *)f + n);
    lf.support = d->fdwSupport;
    list->push_back(lf);
    return TRUE;
}

// Appends the Layer-3 formats that the driver offers for pcm, in the driver's order, which
// codec_find_mp3_format depends on. It needs codec_load_l3 first and opens a driver handle just
// for the listing.
static int list_mp3_formats(const WAVEFORMATEX &pcm, std::vector<ListedFormat> *list,
                            std::string *error)
{
    HACMDRIVER had = nullptr;
    MMRESULT st = acmDriverOpen(&had, l3_driver, 0);
    if (st != MMSYSERR_NOERROR) {
        *error = "cannot open the MPEG Layer-3 driver (status " + std::to_string(st) + ")";
        return 0;
    }
    DWORD size = 0;
    acmMetrics((HACMOBJ)had, ACM_METRIC_MAX_SIZE_FORMAT, &size);
    // The buffer must hold the largest record the driver may write, and at least a Layer-3 one,
    // also when acmMetrics leaves size at 0. The cbSize set below tells the driver how much room
    // follows the fixed part.
    if (size < sizeof(MPEGLAYER3WAVEFORMAT))
        size = sizeof(MPEGLAYER3WAVEFORMAT);
    std::vector<uint8_t> buf(size);
    memcpy(buf.data(), &pcm, sizeof(WAVEFORMATEX));
    ((LPWAVEFORMATEX)buf.data())->cbSize = (WORD)(size - sizeof(WAVEFORMATEX));
    ACMFORMATDETAILSA d;
    memset(&d, 0, sizeof d);
    d.cbStruct = sizeof d;
    d.pwfx = (LPWAVEFORMATEX)buf.data();
    d.cbwfx = size;
    d.dwFormatTag = WAVE_FORMAT_MPEGLAYER3;
    // With ACM_FORMATENUMF_CONVERT the record in the buffer is the source, and the formats it can
    // be converted to are listed.
    st = acmFormatEnumA(had, &d, collect_format, (DWORD_PTR)list, ACM_FORMATENUMF_CONVERT);
    acmDriverClose(had, 0);
    // ACMERR_NOTPOSSIBLE is no failure here: the list stays empty, and the caller decides what
    // that means.
    if (st != MMSYSERR_NOERROR && st != ACMERR_NOTPOSSIBLE) {
        *error = "the MPEG Layer-3 driver cannot list its formats (status " +
                 std::to_string(st) + ")";
        return 0;
    }
    return 1;
}

// The size test comes first, so that no field is read from a record cut short. The codec flag
// keeps out entries that do not convert between format tags, and channels and rate must equal the
// source's, as nothing here resamples or mixes.
static int admissible(const ListedFormat &lf, const WAVEFORMATEX &pcm)
{
    const WAVEFORMATEX *f = (const WAVEFORMATEX *)lf.bytes.data();
    return lf.bytes.size() >= sizeof(WAVEFORMATEX) && f->wFormatTag == WAVE_FORMAT_MPEGLAYER3 &&
           (lf.support & ACMDRIVERDETAILS_SUPPORTF_CODEC) && f->nChannels == pcm.nChannels &&
           f->nSamplesPerSec == pcm.nSamplesPerSec;
}

// The result is also empty when the listing fails; the error text is dropped.
std::vector<int> codec_list_mp3_bitrates(const WAVEFORMATEX &pcm)
{
    std::vector<ListedFormat> list;
    std::vector<int> rates;
    std::string error;
    if (!list_mp3_formats(pcm, &list, &error))
        return rates;
    for (const ListedFormat &lf : list)
        if (admissible(lf, pcm))
            rates.push_back((int)(((const WAVEFORMATEX *)lf.bytes.data())->nAvgBytesPerSec / 125));
    return rates;
}

int codec_find_mp3_format(const WAVEFORMATEX &pcm, int kbps, std::vector<uint8_t> *format,
                          std::string *error)
{
    std::vector<ListedFormat> list;
    if (!list_mp3_formats(pcm, &list, error))
        return 0;
    // kbit/s to bytes per second is 1000 / 8 = 125, so 128 kbit/s is looked up as 16000.
    DWORD wanted = (DWORD)kbps * 125;
    int chosen = -1;
    std::string offered;
    for (size_t i = 0; i < list.size(); i++) {
        if (!admissible(list[i], pcm))
            continue;
        DWORD rate = ((const WAVEFORMATEX *)list[i].bytes.data())->nAvgBytesPerSec;
        offered += " " + std::to_string(rate / 125);
        // The first of several formats with the same byte rate wins.
        if (chosen < 0 && rate == wanted)
            chosen = (int)i;
    }
    if (offered.empty()) {
        *error = "the MPEG Layer-3 driver does not encode " + describe_format(pcm);
        return 0;
    }
    if (chosen < 0) {
        *error = "no " + std::to_string(kbps) + " kbit/s MPEG Layer-3 format for " +
                 describe_format(pcm) + " (offered:" + offered + ")";
        return 0;
    }
    /* The restorer takes the first listed format whose byte rate does not exceed the recorded
     * one; it must be this one, or the stream would be decoded with another format. */
    for (size_t i = 0; i < list.size(); i++) {
        // Say 128 kbit/s is wanted, 16000 bytes per second: a 40000 entry is skipped, but an 8000
        // entry listed ahead of the 16000 one would be taken first, and the format is refused.
        if (!admissible(list[i], pcm) ||
            ((const WAVEFORMATEX *)list[i].bytes.data())->nAvgBytesPerSec > wanted)
            continue;
        if ((int)i != chosen) {
            *error = "the MPEG Layer-3 driver lists another format before the " +
                     std::to_string(kbps) + " kbit/s one; halvex would not find it";
            return 0;
        }
        break;
    }
    *format = list[chosen].bytes;
    return 1;
}

struct FileSink {
    int fd;
    uint64_t written;
};

// write may take fewer bytes than asked or be interrupted by a signal, so it is repeated until
// nothing is left.
static int write_all(int fd, const uint8_t *p, size_t n, std::string *error)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("cannot write the output: ") + strerror(errno);
            return 0;
        }
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

// Sink for encoding: counts a piece only once it is written in full, so written is the length of
// the stream.
static int append_file(void *ctx, const uint8_t *bytes, uint32_t n, std::string *error)
{
    FileSink *s = (FileSink *)ctx;
    if (!write_all(s->fd, bytes, n, error))
        return 0;
    s->written += n;
    return 1;
}

// The driver is opened explicitly and the stream opened on that handle, because the tag frame is
// kept per driver instance. It can be asked for only after the END pass and before acmDriverClose.
int codec_encode_mp3(const WAVEFORMATEX &pcm, const std::vector<uint8_t> &mp3,
                     const uint8_t *data, uint32_t length, int fd, uint64_t stream_offset,
                     EncodeResult *result, std::string *error)
{
    memset(result, 0, sizeof *result);
    HACMDRIVER had = nullptr;
    MMRESULT st = acmDriverOpen(&had, l3_driver, 0);
    if (st != MMSYSERR_NOERROR) {
        *error = "cannot open the MPEG Layer-3 driver (status " + std::to_string(st) + ")";
        return 0;
    }
    WAVEFORMATEX src = pcm;
    src.cbSize = 0;
    std::vector<uint8_t> dst = mp3;
    HACMSTREAM has = nullptr;
    st = acmStreamOpen(&has, had, &src, (LPWAVEFORMATEX)dst.data(), nullptr, 0, 0,
                       ACM_STREAMOPENF_NONREALTIME);
    if (st != MMSYSERR_NOERROR) {
        acmDriverClose(had, 0);
        *error = "the MPEG Layer-3 driver cannot encode " + describe_format(pcm) + " (status " +
                 std::to_string(st) + ")";
        return 0;
    }
    uint32_t block = pcm.nBlockAlign ? pcm.nBlockAlign : 1;
    FileSink sink = {fd, 0};
    // Bytes beyond the last whole block are cut off: with 4-byte blocks, 10 bytes become 8.
    int ok = run_stream(has, block, data, length - length % block, append_file, &sink, error);
    std::vector<uint8_t> tag;
    LRESULT tr = ACMERR_NOTPOSSIBLE;
    if (ok) {
        DWORD size = 1024;
        tag.resize(size);
        tr = acmDriverMessage(had, L3CODEC_MSG_GET_TAG_FRAME, (LPARAM)tag.data(), (LPARAM)&size);
        // The driver has put the needed size in size. A frame can exceed the first 1024 bytes: 320
        // kbit/s at 32 kHz gives 144 * 320000 / 32000 = 1440.
        if (tr == MMSYSERR_INVALPARAM && size > tag.size()) {
            tag.resize(size);
            tr = acmDriverMessage(had, L3CODEC_MSG_GET_TAG_FRAME, (LPARAM)tag.data(),
                                  (LPARAM)&size);
        }
        tag.resize(tr == MMSYSERR_NOERROR ? size : 0);
    }
    acmStreamClose(has, 0);
    acmDriverClose(had, 0);
    if (!ok)
        return 0;
    result->stream_bytes = sink.written;

    uint8_t head[4];
    MpegFrame first;
    // pread leaves the file position at the end of the stream. first_frame stays 0 when the stream
    // is shorter than a header or the header does not parse.
    if (sink.written >= 4 && pread(fd, head, 4, (off_t)stream_offset) == 4 &&
        mpeg_parse_frame(head, 4, &first))
        result->first_frame = first.size;
    if (tr == MMSYSERR_NOERROR) {
        // The tag replaces the placeholder in place, so a different size would either run into the
        // second frame or leave part of the placeholder behind.
        if (!result->first_frame || tag.size() != result->first_frame) {
            *error = "the encoder-delay tag frame (" + std::to_string(tag.size()) +
                     " bytes) does not match the stream's first frame (" +
                     std::to_string(result->first_frame) + " bytes)";
            return 0;
        }
        ssize_t w = pwrite(fd, tag.data(), tag.size(), (off_t)stream_offset);
        if (w != (ssize_t)tag.size()) {
            *error = std::string("cannot write the tag frame: ") +
                     (w < 0 ? strerror(errno) : "short write");
            return 0;
        }
        // A driver without a tag (ACMERR_NOTPOSSIBLE) still counts as success; tag_written then
        // stays 0.
        result->tag_written = 1;
    } else if (tr != ACMERR_NOTPOSSIBLE) {
        *error = "the MPEG Layer-3 driver failed to hand over its tag frame (status " +
                 std::to_string((long)tr) + ")";
        return 0;
    }
    return 1;
}
