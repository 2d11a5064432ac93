/*
 * Runs audio through the codec manager in bounded passes, decoding a WAV's format to PCM or
 * encoding PCM to MPEG Layer-3, and hands the output to a sink callback. An open call sets up a
 * ConversionStream; conversion_push, or conversion_room followed by conversion_added, queues input
 * and converts what exceeds one pass plus a hold-back. A finish or end call flushes the rest, and
 * conversion_close releases the handles. Encoding needs the driver that conversion_load_l3
 * registers, and fetches the delay tag frame after the flush.
 */
#include "conversion.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "acmdrv.h"
#include "l3codec_msg.h"
#include "mpeg_audio.h"
#include "output.h"
#include "riff.h"

// Both are null until conversion_load_l3 succeeds and go back to null on failure or unload, so a
// non-null l3_driver means a registered driver.
static HMODULE l3_module;
static HACMDRIVERID l3_driver;

#define L3_MODULE_NAME "L3CODECP.ACM"
#define PASS_BYTES 65536u

int conversion_load_l3(std::string *error)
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
    // ACM_DRIVERADDF_FUNCTION makes the manager take the lParam as the address of the driver
    // procedure, hence the lookup of DriverProc above.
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

void conversion_unload_l3(void)
{
    // The driver goes first: its procedure lies in the module and must not be called once the
    // library is freed.
    if (l3_driver)
        acmDriverRemove(l3_driver, 0);
    l3_driver = 0;
    if (l3_module)
        FreeLibrary(l3_module);
    l3_module = nullptr;
}

/* Sets up the passes and buffers of a stream of source block block; hold: see ConversionStream. */
static void stream_init(ConversionStream *s, uint32_t block, uint32_t hold, SinkFn sink, void *ctx)
{
    // A block size of 0 is treated as 1, which keeps the division below and the modulo at the
    // encoder's end from dividing by zero.
    if (block == 0)
        block = 1;
    s->block = block;
    // A pass is a whole number of blocks: with blocks of 1152 bytes, 65536 / 1152 gives 56, so
    // 64512 bytes. A block above 65536 bytes is a pass by itself.
    s->pass = PASS_BYTES >= block ? PASS_BYTES / block * block : block;
    s->hold = hold;
    s->pos = 0;
    s->start = s->end = 0;
    s->stalls = 0;
    s->sink = sink;
    s->ctx = ctx;
    DWORD dst_size = 0;
    if (acmStreamSize(s->has, s->pass, &dst_size, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
        dst_size == 0)
        dst_size = s->pass * 8;
    /* Room for what an encoder or decoder holds back and flushes at the end. */
    dst_size += 65536;
    s->out.assign(dst_size, 0);
    s->pending.assign((size_t)s->pass + hold + 1, 0);
}

/* One conversion call over the first n pending bytes; its output goes to the sink. *used is
 * what the codec took. */
static int convert_once(ConversionStream *s, uint32_t n, int last, uint32_t *used, uint32_t *made,
                        std::string *error)
{
    ACMSTREAMHEADER h;
    memset(&h, 0, sizeof h);
    h.cbStruct = sizeof h;
    h.pbSrc = s->pending.data() + s->start;
    h.cbSrcLength = n;
    h.pbDst = s->out.data();
    h.cbDstLength = (DWORD)s->out.size();
    MMRESULT st = acmStreamPrepareHeader(s->has, &h, 0);
    if (st != MMSYSERR_NOERROR) {
        *error = "cannot prepare a conversion header (status " + std::to_string(st) + ")";
        return 0;
    }
    st =
        acmStreamConvert(s->has, &h, last ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN);
    // Unprepared before the status is looked at, so that a failed conversion leaves no prepared
    // header behind.
    acmStreamUnprepareHeader(s->has, &h, 0);
    if (st != MMSYSERR_NOERROR) {
        *error = "the conversion failed at byte " + std::to_string(s->pos) + " (status " +
                 std::to_string(st) + ")";
        return 0;
    }
    // An excessive source count would push start past end, and the unsigned end - start would wrap
    // round; an excessive output count would make the sink read beyond the buffer.
    if (h.cbSrcLengthUsed > n || h.cbDstLengthUsed > s->out.size()) {
        *error = "the codec reported more bytes than it was given";
        return 0;
    }
    // The sink runs before start and pos move, so a pass whose output could not be delivered does
    // not count as taken.
    if (h.cbDstLengthUsed && !s->sink(s->ctx, s->out.data(), h.cbDstLengthUsed, error))
        return 0;
    s->start += h.cbSrcLengthUsed;
    s->pos += h.cbSrcLengthUsed;
    *used = h.cbSrcLengthUsed;
    *made = h.cbDstLengthUsed;
    if (h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0) {
        // Two empty calls in a row are tolerated and the third fails, which keeps the loops in
        // conversion_added and stream_finish from spinning on a codec that neither takes nor gives
        // anything.
        if (++s->stalls > 2) {
            *error = "the codec stopped taking input at byte " + std::to_string(s->pos);
            return 0;
        }
    } else {
        s->stalls = 0;
    }
    return 1;
}

// Slides the queued input to the front and returns space for n bytes behind it. The pointer holds
// until the next call, which may move or reallocate the buffer, and the bytes count as input once
// conversion_added is told of them.
uint8_t *conversion_room(ConversionStream *s, size_t n)
{
    if (s->start) {
        memmove(s->pending.data(), s->pending.data() + s->start, s->end - s->start);
        s->end -= s->start;
        s->start = 0;
    }
    if (s->pending.size() < s->end + n)
        s->pending.resize(s->end + n);
    return s->pending.data() + s->end;
}

int conversion_added(ConversionStream *s, size_t n, std::string *error)
{
    s->end += n;
    uint32_t used, made;
    // The strict comparison leaves more than hold bytes queued after a full pass. With a pass of
    // 65536 and a hold of 3, 65539 bytes still wait, while 65540 start a pass that leaves at least
    // 4.
    while (s->end - s->start > (size_t)s->pass + s->hold)
        if (!convert_once(s, s->pass, 0, &used, &made, error))
            return 0;
    return 1;
}

int conversion_push(ConversionStream *s, const uint8_t *bytes, size_t n, std::string *error)
{
    memcpy(conversion_room(s, n), bytes, n);
    return conversion_added(s, n, error);
}

/* The passes that are left, the last one with ACM_STREAMCONVERTF_END, until the codec has taken
 * all of it. */
static int stream_finish(ConversionStream *s, std::string *error)
{
    for (;;) {
        size_t rest = s->end - s->start;
        uint32_t n = rest < s->pass ? (uint32_t)rest : s->pass;
        // With 70000 bytes left and passes of 65536 taken in full, the second call gets the
        // remaining 4464 and the end flag. An empty queue still makes one call with n 0, so the
        // codec is flushed.
        int last = n == rest;
        uint32_t used, made;
        if (!convert_once(s, n, last, &used, &made, error))
            return 0;
        // If the codec took just part of the last bytes, the loop offers it the remainder, again
        // flagged as the end.
        if (last && used == n)
            return 1;
    }
}

void conversion_close(ConversionStream *s)
{
    // The stream closes before the driver handle it was opened on. Both handles are nulled
    // afterwards, so a second call closes nothing twice.
    if (s->has)
        acmStreamClose(s->has, 0);
    if (s->had)
        acmDriverClose(s->had, 0);
    s->has = nullptr;
    s->had = nullptr;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<uint8_t>().swap(s->pending);
    std::vector<uint8_t>().swap(s->out);
}

int conversion_decoder_open(const uint8_t *fmt, WAVEFORMATEX *pcm, SinkFn sink, void *ctx,
                            ConversionStream *s, std::string *error)
{
    // Copied out because fmt may be unaligned, and to learn cbSize: fmt must hold that many bytes
    // behind the header.
    WAVEFORMATEX head;
    memcpy(&head, fmt, sizeof head);
    std::vector<uint8_t> src(fmt, fmt + sizeof(WAVEFORMATEX) + head.cbSize);
    LPWAVEFORMATEX sf = (LPWAVEFORMATEX)src.data();

    memset(pcm, 0, sizeof *pcm);
    pcm->wFormatTag = WAVE_FORMAT_PCM;
    pcm->nChannels = head.nChannels;
    pcm->nSamplesPerSec = head.nSamplesPerSec;
    // The flags fix the tag, channels and sample rate; the sample width is left at 0 for the
    // manager to choose.
    MMRESULT st = acmFormatSuggest(nullptr, sf, pcm, sizeof *pcm,
                                   ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                       ACM_FORMATSUGGESTF_NSAMPLESPERSEC);
    if (st != MMSYSERR_NOERROR || pcm->wFormatTag != WAVE_FORMAT_PCM ||
        pcm->nChannels != head.nChannels || pcm->nSamplesPerSec != head.nSamplesPerSec) {
        *error = "the codec manager knows no driver that decodes " + describe_format(head);
        return 0;
    }
    pcm->cbSize = 0;
    st = acmStreamOpen(&s->has, nullptr, sf, pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    if (st != MMSYSERR_NOERROR) {
        s->has = nullptr;
        *error = "the codec manager cannot decode " + describe_format(head) + " to " +
                 describe_format(*pcm) + " (status " + std::to_string(st) + ")";
        return 0;
    }
    // No hold-back here: a decoder is given the tail of its input as it is, without cutting a
    // partial block.
    stream_init(s, head.nBlockAlign, 0, sink, ctx);
    return 1;
}

int conversion_decoder_finish(ConversionStream *s, std::string *error)
{
    return stream_finish(s, error);
}

// One enumerated format: its own copy of the record with the extra bytes, and the support flags
// that admissible tests.
struct ListedFormat {
    std::vector<uint8_t> bytes;
    DWORD support;
};

static BOOL collect_format(HACMDRIVERID, LPACMFORMATDETAILSA d, DWORD_PTR instance, DWORD)
{
    std::vector<ListedFormat> *list = (std::vector<ListedFormat> *)instance;
    const WAVEFORMATEX *f = d->pwfx;
    size_t n = sizeof(WAVEFORMATEX) + f->cbSize;
    // The copy stays within the buffer even if cbSize claims more than it holds.
    if (n > d->cbwfx)
        n = d->cbwfx;
    ListedFormat lf;
    lf.bytes.assign((const uint8_t *)f, (const uint8_t *)f + n);
    lf.support = d->fdwSupport;
    list->push_back(lf);
    return TRUE;
}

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
    if (size < sizeof(MPEGLAYER3WAVEFORMAT))
        size = sizeof(MPEGLAYER3WAVEFORMAT);
    std::vector<uint8_t> buf(size);
    // With ACM_FORMATENUMF_CONVERT this buffer carries the source format in and the listed formats
    // out, so cbSize states the room behind the header.
    memcpy(buf.data(), &pcm, sizeof(WAVEFORMATEX));
    ((LPWAVEFORMATEX)buf.data())->cbSize = (WORD)(size - sizeof(WAVEFORMATEX));
    ACMFORMATDETAILSA d;
    memset(&d, 0, sizeof d);
    d.cbStruct = sizeof d;
    d.pwfx = (LPWAVEFORMATEX)buf.data();
    d.cbwfx = size;
    d.dwFormatTag = WAVE_FORMAT_MPEGLAYER3;
    st = acmFormatEnumA(had, &d, collect_format, (DWORD_PTR)list, ACM_FORMATENUMF_CONVERT);
    acmDriverClose(had, 0);
    // ACMERR_NOTPOSSIBLE counts as an empty list, which conversion_find_mp3_format reports as a
    // format the driver does not encode.
    if (st != MMSYSERR_NOERROR && st != ACMERR_NOTPOSSIBLE) {
        *error =
            "the MPEG Layer-3 driver cannot list its formats (status " + std::to_string(st) + ")";
        return 0;
    }
    return 1;
}

static int admissible(const ListedFormat &lf, const WAVEFORMATEX &pcm)
{
    const WAVEFORMATEX *f = (const WAVEFORMATEX *)lf.bytes.data();
    // The size test comes first, so the fields are read from a complete header.
    return lf.bytes.size() >= sizeof(WAVEFORMATEX) && f->wFormatTag == WAVE_FORMAT_MPEGLAYER3 &&
           (lf.support & ACMDRIVERDETAILS_SUPPORTF_CODEC) && f->nChannels == pcm.nChannels &&
           f->nSamplesPerSec == pcm.nSamplesPerSec;
}

int conversion_find_mp3_format(const WAVEFORMATEX &pcm, int kbps, std::vector<uint8_t> *format,
                               std::string *error)
{
    std::vector<ListedFormat> list;
    if (!list_mp3_formats(pcm, &list, error))
        return 0;
    // From kbit/s to bytes per second: 128 * 125 = 16000.
    DWORD wanted = (DWORD)kbps * 125;
    int chosen = -1;
    std::string offered;
    for (size_t i = 0; i < list.size(); i++) {
        if (!admissible(list[i], pcm))
            continue;
        DWORD rate = ((const WAVEFORMATEX *)list[i].bytes.data())->nAvgBytesPerSec;
        offered += " " + std::to_string(rate / 125);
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
        // For 128 kbit/s, a list of 192, 160, 128 skips the first two and lands on the chosen one.
        // With 64 listed ahead of 128 it would stop at 64, and the format is refused.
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

static int append_file(void *ctx, const uint8_t *bytes, uint32_t n, std::string *error)
{
    ConversionStream *s = (ConversionStream *)ctx;
    if (!output_write_all(s->fd, bytes, n, error))
        return 0;
    // Counted after the write succeeded, so written is the stream's length in the file.
    s->written += n;
    return 1;
}

int conversion_encoder_open(const WAVEFORMATEX &pcm, const std::vector<uint8_t> &mp3, int fd,
                            ConversionStream *s, std::string *error)
{
    s->fd = fd;
    s->written = 0;
    // The stream serves as its own sink context, so s must stay at the same address while it is in
    // use.
    return conversion_encoder_open_to(pcm, mp3, append_file, s, s, error);
}

int conversion_encoder_open_to(const WAVEFORMATEX &pcm, const std::vector<uint8_t> &mp3,
                               SinkFn sink, void *ctx, ConversionStream *s, std::string *error)
{
    MMRESULT st = acmDriverOpen(&s->had, l3_driver, 0);
    if (st != MMSYSERR_NOERROR) {
        s->had = nullptr;
        *error = "cannot open the MPEG Layer-3 driver (status " + std::to_string(st) + ")";
        return 0;
    }
    WAVEFORMATEX src = pcm;
    src.cbSize = 0;
    std::vector<uint8_t> dst = mp3;
    st = acmStreamOpen(&s->has, s->had, &src, (LPWAVEFORMATEX)dst.data(), nullptr, 0, 0,
                       ACM_STREAMOPENF_NONREALTIME);
    if (st != MMSYSERR_NOERROR) {
        // The driver handle stays in had, for conversion_close to release.
        s->has = nullptr;
        *error = "the MPEG Layer-3 driver cannot encode " + describe_format(pcm) + " (status " +
                 std::to_string(st) + ")";
        return 0;
    }
    uint32_t block = pcm.nBlockAlign ? pcm.nBlockAlign : 1;
    // Holding back block - 1 bytes ensures that a partial last block is still queued when the end
    // of the input is known and can be cut off there.
    stream_init(s, block, block - 1, sink, ctx);
    return 1;
}

/* The driver's encoder-delay tag frame; empty with *status ACMERR_NOTPOSSIBLE when it has none. */
static std::vector<uint8_t> tag_frame(HACMDRIVER had, LRESULT *status)
{
    DWORD size = 1024;
    std::vector<uint8_t> tag(size);
    LRESULT tr =
        acmDriverMessage(had, L3CODEC_MSG_GET_TAG_FRAME, (LPARAM)tag.data(), (LPARAM)&size);
    // The driver has put the size it needs in size, so one retry with a buffer that large follows.
    if (tr == MMSYSERR_INVALPARAM && size > tag.size()) {
        tag.resize(size);
        tr = acmDriverMessage(had, L3CODEC_MSG_GET_TAG_FRAME, (LPARAM)tag.data(), (LPARAM)&size);
    }
    tag.resize(tr == MMSYSERR_NOERROR ? size : 0);
    *status = tr;
    return tag;
}

// Ends an encoder without touching a file: the tag frame goes to the caller, who has to place it.
// An empty tag with a return of 1 means the driver has none.
int conversion_encoder_end(ConversionStream *s, uint64_t total, std::vector<uint8_t> *tag,
                           std::string *error)
{
    // total must be the number of bytes queued since the open. With blocks of 4 and a total of 10,
    // the last 2 bytes are dropped.
    s->end -= (size_t)(total % s->block);
    if (!stream_finish(s, error))
        return 0;
    LRESULT tr;
    *tag = tag_frame(s->had, &tr);
    if (tr != MMSYSERR_NOERROR && tr != ACMERR_NOTPOSSIBLE) {
        *error = "the MPEG Layer-3 driver failed to hand over its tag frame (status " +
                 std::to_string((long)tr) + ")";
        return 0;
    }
    return 1;
}

int conversion_encoder_finish(ConversionStream *s, uint64_t total, uint64_t stream_offset,
                              EncodeResult *result, std::string *error)
{
    memset(result, 0, sizeof *result);
    s->end -= (size_t)(total % s->block);
    if (!stream_finish(s, error))
        return 0;
    LRESULT tr;
    // Asked for after the flush, because the driver has this stream's tag once it was converted
    // with the end flag.
    std::vector<uint8_t> tag = tag_frame(s->had, &tr);
    result->stream_bytes = s->written;

    uint8_t head[MPEG_HEADER_BYTES];
    MpegHeader first;
    // Positioned reads and writes leave the file offset at the end of the stream; fd must be open
    // for both. first_frame stays 0 when the stream is too short or does not begin with a Layer-3
    // frame.
    if (s->written >= sizeof head &&
        pread(s->fd, head, sizeof head, (off_t)stream_offset) == (ssize_t)sizeof head &&
        mpeg_parse_layer3_frame(head, sizeof head, &first))
        result->first_frame = first.size;
    if (tr == MMSYSERR_NOERROR) {
        // The overwrite is in place, so the sizes must be equal: a longer tag would run into the
        // second frame, and a shorter one would leave bytes of the placeholder.
        if (!result->first_frame || tag.size() != result->first_frame) {
            *error = "the encoder-delay tag frame (" + std::to_string(tag.size()) +
                     " bytes) does not match the stream's first frame (" +
                     std::to_string(result->first_frame) + " bytes)";
            return 0;
        }
        ssize_t w = pwrite(s->fd, tag.data(), tag.size(), (off_t)stream_offset);
        if (w != (ssize_t)tag.size()) {
            *error = std::string("cannot write the tag frame: ") +
                     (w < 0 ? strerror(errno) : "short write");
            return 0;
        }
        result->tag_written = 1;
    } else if (tr != ACMERR_NOTPOSSIBLE) {
        *error = "the MPEG Layer-3 driver failed to hand over its tag frame (status " +
                 std::to_string((long)tr) + ")";
        return 0;
    }
    return 1;
}
