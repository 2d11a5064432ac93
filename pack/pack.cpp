#include "pack.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "bitrate.h"
#include "conversion.h"
#include "input.h"
#include "mpeg_audio.h"
#include "output.h"
#include "processors.h"
#include "riff.h"
#include "segments.h"
#include "silence.h"
#include "skorv.h"
#include "skorv_header.h"

#define COPY_BYTES 65536u

std::string pack_output_path(const std::string &input)
{
    size_t slash = input.rfind('/');
    size_t dot = input.rfind('.');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (dot != std::string::npos && dot > base)
        return input.substr(0, dot) + ".mp3";
    return input + ".mp3";
}

static const char cut_short_message[] = "the WAV was cut short while it was being read";

/* Copies length bytes of the input from off to the output, through a small buffer. */
static int copy_block(InputFile *in, uint64_t off, uint32_t length, int fd, std::string *error)
{
    std::vector<uint8_t> buf(length < COPY_BYTES ? length : COPY_BYTES);
    input_release_from(in, off);
    while (length) {
        uint32_t n = length < COPY_BYTES ? length : COPY_BYTES;
        if (!input_copy(in, buf.data(), off, n)) {
            *error = cut_short_message;
            return 0;
        }
        if (!output_write_all(fd, buf.data(), n, error))
            return 0;
        off += n;
        length -= n;
    }
    return 1;
}

/* Where the decoder's output goes: counted, scanned for edge silence, and handed on to the
 * encoder. An encoder failure is kept apart, so that it is reported as one. */
struct DecodedAudio {
    ConversionStream *encoder;
    SilenceScan *scan;
    uint64_t length;
    int encoder_failed;
};

static int take_decoded(void *ctx, const uint8_t *bytes, uint32_t n, std::string *error)
{
    DecodedAudio *d = (DecodedAudio *)ctx;
    d->length += n;
    if (d->length > 0xFFFFFFFFull) {
        *error = "the decoded audio is 4 GiB or more";
        return 0;
    }
    silence_scan_feed(d->scan, bytes, n);
    if (!conversion_push(d->encoder, bytes, n, error)) {
        d->encoder_failed = 1;
        return 0;
    }
    return 1;
}

/* Feeds the WAV's audio, pass by pass from the mapping, into the stream s; scan, when given,
 * sees it too. */
static int feed_audio(InputFile *in, const WavLayout &w, ConversionStream *s, SilenceScan *scan,
                      std::string *error)
{
    input_release_from(in, w.data_offset);
    for (uint32_t off = 0; off < w.data_size;) {
        uint32_t n = w.data_size - off < s->pass ? w.data_size - off : s->pass;
        uint8_t *room = conversion_room(s, n);
        if (!input_copy(in, room, (uint64_t)w.data_offset + off, n)) {
            *error = cut_short_message;
            return 0;
        }
        if (scan)
            silence_scan_feed(scan, room, n);
        if (!conversion_added(s, n, error))
            return 0;
        off += n;
    }
    return 1;
}

/* One WAV's packing as it goes: the conversions, the silence scan and what they have made. */
struct Packing {
    InputFile *in;
    const WavLayout *w;
    const PackOptions *opt;
    int fd;           /* the output */
    WAVEFORMATEX pcm; /* the audio that the stream is encoded from */
    int kbps;
    std::vector<uint8_t> mp3; /* the stream's format record */
    ConversionStream decoder; /* the WAV's own format to pcm; not opened for PCM */
    ConversionStream encoder;
    SilenceScan scan;
    DecodedAudio decoded; /* where the decoder's output goes */
    uint64_t pcm_length;
    EncodeResult encoded;
};

/* The PCM that the stream is encoded from, in p->pcm: the WAV's own audio, or for any other
 * format what the codec manager decodes it to, through p->decoder. */
static int open_pcm_source(Packing *p, std::string *outcome)
{
    const WAVEFORMATEX &fmt = p->w->format;
    p->pcm = fmt;
    p->pcm.cbSize = 0;
    if (fmt.wFormatTag == WAVE_FORMAT_PCM)
        return 1;
    std::vector<uint8_t> fmt_record(sizeof(WAVEFORMATEX) + fmt.cbSize);
    if (!input_copy(p->in, fmt_record.data(), p->w->fmt_offset, fmt_record.size())) {
        *outcome = cut_short_message;
        return 0;
    }
    return conversion_decoder_open(fmt_record.data(), &p->pcm, take_decoded, &p->decoded,
                                   &p->decoder, outcome);
}

/* The audio of the WAV as PCM, into the encoder: as it is, or decoded by the codec manager as it
 * goes. p->pcm_length is the PCM's length, and the scan has seen all of it. */
static int encode_audio(Packing *p, std::string *outcome)
{
    const WavLayout &w = *p->w;
    std::string error;
    if (w.format.wFormatTag == WAVE_FORMAT_PCM) {
        p->pcm_length = w.data_size;
        if (!feed_audio(p->in, w, &p->encoder, &p->scan, &error)) {
            *outcome = error == cut_short_message ? error : "encoding: " + error;
            return 0;
        }
        return 1;
    }
    const DecodedAudio &d = p->decoded;
    if (!feed_audio(p->in, w, &p->decoder, nullptr, &error) ||
        !conversion_decoder_finish(&p->decoder, &error)) {
        if (error == cut_short_message)
            *outcome = error;
        else if (d.encoder_failed)
            *outcome = "encoding: " + error;
        else
            *outcome = "decoding " + format_tag_name(w.format.wFormatTag) + ": " + error;
        return 0;
    }
    p->pcm_length = d.length;
    if (d.length == 0) {
        *outcome = "no audio to pack: halvex cannot restore a " +
                   format_tag_name(w.format.wFormatTag) + " file with an empty data chunk";
        return 0;
    }
    return 1;
}

/* Where the stream begins in the output. */
static uint64_t stream_offset(const WavLayout &w)
{
    return PACKED_HEADER_SIZE + (uint64_t)w.header_length + w.trailer_length;
}

/* The front of the SKORV file: a fixed header whose numbers are filled in at the end (the magic
 * goes first, so that a temporary file is known as the packer's own), then the WAV's header
 * block and trailer block. */
static int write_front(Packing *p, std::string *error)
{
    const WavLayout &w = *p->w;
    uint8_t header[PACKED_HEADER_SIZE];
    PackedHeaderFields blank = {0, 0, 0, 0, 0, 0};
    write_packed_header(header, &blank);
    return output_write_all(p->fd, header, sizeof header, error) &&
           copy_block(p->in, w.header_offset, w.header_length, p->fd, error) &&
           copy_block(p->in, w.trailer_offset, w.trailer_length, p->fd, error);
}

/* PCM audio long enough for segments, encoded by several encoders at once (segments.h). 1 when
 * it was; 0 with *outcome on failure; -1 when it is to be encoded in one piece (nothing is left
 * behind the front then). */
static int encode_in_segments(Packing *p, std::string *outcome)
{
    const WavLayout &w = *p->w;
    if (!p->opt->segments || w.format.wFormatTag != WAVE_FORMAT_PCM ||
        !segments_fit(w.data_size / p->pcm.nBlockAlign,
                      mpeg_samples_per_frame(mpeg_version_of_rate(p->pcm.nSamplesPerSec), 3)))
        return -1;
    unsigned threads = p->opt->segment_threads ? p->opt->segment_threads : usable_processors();
    std::string error;
    SegmentsOutcome r = segments_encode(p->in, w, p->pcm, p->mp3, threads, p->fd, stream_offset(w),
                                        &p->scan, &p->encoded, &error);
    if (r == SEGMENTS_DONE) {
        p->pcm_length = w.data_size;
        return 1;
    }
    if (r == SEGMENTS_FAILED) {
        *outcome = error == cut_short_message ? error : "encoding: " + error;
        return 0;
    }
    if (ftruncate(p->fd, (off_t)stream_offset(w)) != 0 ||
        lseek(p->fd, (off_t)stream_offset(w), SEEK_SET) < 0) {
        *outcome = std::string("cannot write the output: ") + strerror(errno);
        return 0;
    }
    silence_scan_start(&p->scan, p->pcm.wBitsPerSample == 8);
    return -1;
}

/* Finds the stream's format, writes the front and encodes the stream behind it, pass by pass. */
static int encode_stream(Packing *p, std::string *outcome)
{
    std::string error;
    if (!conversion_find_mp3_format(p->pcm, p->kbps, &p->mp3, &error) || !write_front(p, &error)) {
        *outcome = error;
        return 0;
    }
    int split = encode_in_segments(p, outcome);
    if (split >= 0)
        return split;
    if (!conversion_encoder_open(p->pcm, p->mp3, p->fd, &p->encoder, &error)) {
        *outcome = error;
        return 0;
    }
    if (!encode_audio(p, outcome))
        return 0;
    if (!conversion_encoder_finish(&p->encoder, p->pcm_length, stream_offset(*p->w), &p->encoded,
                                   &error)) {
        *outcome = "encoding: " + error;
        return 0;
    }
    return 1;
}

/* The fixed header's numbers, written over the blank one at the front. */
static int complete_header(Packing *p, std::string *outcome)
{
    const WavLayout &w = *p->w;
    PackedHeaderFields fields;
    fields.stream_byte_rate = ((const WAVEFORMATEX *)p->mp3.data())->nAvgBytesPerSec;
    silence_scan_counts(&p->scan, &fields.lead_keep, &fields.tail_keep);
    fields.target_length = (uint32_t)p->pcm_length;
    fields.header_length = w.header_length;
    fields.trailer_length = w.trailer_present ? w.trailer_length : TRAILER_ABSENT;
    uint8_t header[PACKED_HEADER_SIZE];
    write_packed_header(header, &fields);
    if (pwrite(p->fd, header, sizeof header, 0) != (ssize_t)sizeof header) {
        *outcome = std::string("cannot write the output: ") + strerror(errno);
        return 0;
    }
    return 1;
}

/* The file's line for a packed WAV: format, bit rate and sizes. */
static std::string packed_summary(const Packing &p)
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s, %d kbit/s, %llu -> %llu bytes",
             describe_format(p.w->format).c_str(), p.kbps, (unsigned long long)p.in->size,
             (unsigned long long)(stream_offset(*p.w) + p.encoded.stream_bytes));
    return buf;
}

/* The SKORV file into the output fd: the front, and the MPEG Layer-3 stream, encoded pass by
 * pass; then the fixed header's numbers. */
static int write_skorv(InputFile *in, const WavLayout &w, const PackOptions &opt, int fd,
                       std::string *outcome, std::vector<std::string> *notes)
{
    Packing p;
    p.in = in;
    p.w = &w;
    p.opt = &opt;
    p.fd = fd;
    p.decoded = {&p.encoder, &p.scan, 0, 0};
    p.pcm_length = 0;
    int ok = open_pcm_source(&p, outcome);
    if (ok) {
        silence_scan_start(&p.scan, p.pcm.wBitsPerSample == 8);
        p.kbps = opt.kbps ? opt.kbps : pack_default_bitrate(p.pcm.nSamplesPerSec, p.pcm.nChannels);
        ok = encode_stream(&p, outcome);
    }
    conversion_close(&p.decoder);
    conversion_close(&p.encoder);
    if (!ok)
        return 0;
    if (stream_offset(w) + p.encoded.stream_bytes > 0xFFFFFFFFull) {
        *outcome = "the SKORV file would be 4 GiB or more";
        return 0;
    }
    if (!complete_header(&p, outcome))
        return 0;
    if (!p.encoded.tag_written) {
        int version = mpeg_version_of_rate(p.pcm.nSamplesPerSec);
        uint32_t frame = mpeg_frame_bytes(version, 3, p.kbps, p.pcm.nSamplesPerSec, 0);
        notes->push_back("no encoder-delay tag at " + std::to_string(p.kbps) +
                         " kbit/s (frames of " + std::to_string(frame) +
                         " bytes are too small for it): restored by the encoder's known delay");
    }
    *outcome = packed_summary(p);
    return 1;
}

/* The unit in which the restorer trims decoded PCM of the target's format: a byte of 8-bit
 * audio, a 16-bit value, else a sample frame. */
static unsigned pcm_restore_unit(const WAVEFORMATEX &fmt)
{
    return fmt.wBitsPerSample == 8 ? 1 : fmt.wBitsPerSample == 16 ? 2 : fmt.nBlockAlign;
}

/* How many bytes longer the restore gives PCM audio that ends in part of a unit: it completes
 * the unit. */
static unsigned pcm_restore_growth(const WavLayout &w)
{
    if (w.format.wFormatTag != WAVE_FORMAT_PCM || w.format.nBlockAlign == 0)
        return 0;
    unsigned unit = pcm_restore_unit(w.format);
    unsigned rest = w.data_size % unit;
    return rest ? unit - rest : 0;
}

/* The format refusals: what MPEG Layer-3 cannot carry and what halvex cannot restore. */
static int format_refused(const WavLayout &w, const PackOptions &opt, std::string *outcome)
{
    const WAVEFORMATEX &fmt = w.format;
    if (fmt.nChannels == 0) {
        *outcome = "the fmt chunk names 0 channels";
        return 1;
    }
    if (fmt.nChannels > 2) {
        *outcome = std::to_string(fmt.nChannels) + " channels: MPEG Layer-3 carries at most two";
        return 1;
    }
    int version = mpeg_version_of_rate(fmt.nSamplesPerSec);
    if (!version) {
        *outcome = "sample rate " + std::to_string(fmt.nSamplesPerSec) +
                   " Hz: MPEG Layer-3 carries only 8000, 11025, 12000, 16000, 22050, 24000, "
                   "32000, 44100 and 48000 Hz (resample first)";
        return 1;
    }
    if (opt.kbps && !mpeg_layer3_bitrate_allowed(version, opt.kbps)) {
        *outcome = std::to_string(opt.kbps) + " kbit/s is not a bit rate of MPEG-" +
                   (version == 1   ? "1"
                    : version == 2 ? "2"
                                   : "2.5") +
                   " Layer-3 at " + std::to_string(fmt.nSamplesPerSec) +
                   " Hz (allowed: " + bitrates_text(version) + ")";
        return 1;
    }
    if (fmt.wFormatTag == WAVE_FORMAT_PCM) {
        unsigned bits = fmt.wBitsPerSample;
        if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
            fmt.nBlockAlign != fmt.nChannels * bits / 8) {
            *outcome = "unsupported PCM layout (" + std::to_string(bits) + " bits, block align " +
                       std::to_string(fmt.nBlockAlign) + ")";
            return 1;
        }
        /* The restorer trims PCM of more than 8 bits in whole units (a 16-bit value, else a
         * sample frame) and completes a partial last one, which a trailer behind it would not
         * survive. */
        if (pcm_restore_growth(w) && w.trailer_present) {
            unsigned growth = pcm_restore_growth(w);
            *outcome = "the data size (" + std::to_string(w.data_size) + " bytes) of " +
                       std::to_string(bits) + "-bit PCM is not a whole number of " +
                       std::to_string(pcm_restore_unit(fmt)) +
                       "-byte units, followed by more chunks: halvex would restore the audio " +
                       std::to_string(growth) + (growth == 1 ? " byte" : " bytes") +
                       " longer and misplace the chunks behind it";
            return 1;
        }
    }
    return 0;
}

/* What the file's line notes about a WAV that does not come back exactly as it is. */
static std::vector<std::string> layout_notes(const WavLayout &w)
{
    const WAVEFORMATEX &fmt = w.format;
    std::vector<std::string> notes;
    if (w.data_truncated)
        notes.push_back(
            "the data chunk runs past the end of the file: " + std::to_string(w.data_size) +
            " of " + std::to_string(w.data_size_stored) + " bytes packed");
    if (unsigned growth = pcm_restore_growth(w))
        notes.push_back("the data size (" + std::to_string(w.data_size) +
                        " bytes) is not a whole number of " +
                        std::to_string(pcm_restore_unit(fmt)) + "-byte units: halvex restores it " +
                        std::to_string(growth) + (growth == 1 ? " byte" : " bytes") + " longer");
    if (fmt.wFormatTag != WAVE_FORMAT_PCM && fmt.nBlockAlign > 1 && w.data_size % fmt.nBlockAlign)
        notes.push_back("the data size (" + std::to_string(w.data_size) +
                        " bytes) is not a whole number of " + std::to_string(fmt.nBlockAlign) +
                        "-byte blocks: halvex restores whole blocks only");
    if (w.riff_size_wrong)
        notes.push_back("the RIFF size (" + std::to_string(w.riff_size) +
                        ") does not match the file: halvex writes the restored file's own");
    /* The restorer counts the pad byte of odd audio data in the RIFF size but does not write
     * it: the bytes behind the audio (the pad byte itself, as a rule) follow its last byte, so
     * the restored RIFF size is one more than the file holds behind it. */
    else if ((w.data_size & 1) && w.trailer_present && !w.data_truncated)
        notes.push_back("odd data size followed by more bytes: halvex restores the RIFF size "
                        "one larger (" +
                        std::to_string((uint64_t)w.riff_size + 1) + ")");
    return notes;
}

/* An existing file at the output's name: *replace and its identity in *st when it may be
 * replaced (a SKORV file, or anything regular with --force). */
static int output_name_free(int dir_fd, const std::string &out, const PackOptions &opt,
                            int *replace, struct stat *st, std::string *outcome)
{
    *replace = 0;
    if (fstatat(dir_fd, out.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return 1;
    *replace = 1;
    if (!S_ISREG(st->st_mode)) {
        *outcome = out + " exists and is not a regular file";
        return 0;
    }
    if (!opt.force && !skorv_file_has_magic(dir_fd, out.c_str())) {
        *outcome = out + " exists and is not a SKORV file (--force overwrites it)";
        return 0;
    }
    return 1;
}

/* Deletes the WAV once its SKORV file is on disk, if it is still the file that was packed. */
static int remove_wav(InputFile *in, int dir_fd, const char *name, std::string *outcome)
{
    if (!input_unchanged(in, dir_fd, name)) {
        *outcome += "; the WAV changed while it was packed, so it is kept";
        return 0;
    }
    if (unlinkat(dir_fd, name, 0) != 0) {
        *outcome += std::string("; cannot delete the WAV: ") + strerror(errno);
        return 0;
    }
    output_sync_folder(dir_fd);
    *outcome += "; WAV deleted";
    return 1;
}

/* pack_file once the WAV is open and mapped. */
static PackResult pack_opened(InputFile *in, int dir_fd, const char *name, const PackOptions &opt,
                              std::string *outcome)
{
    std::string error;
    if (in->size == 0) {
        *outcome = "not a WAV file (empty)";
        return PACK_FAILED;
    }
    WavLayout w;
    int parsed = parse_wav(in->bytes, in->size, &w, &error);
    if (input_cut_short()) {
        *outcome = cut_short_message;
        return PACK_FAILED;
    }
    if (!parsed) {
        *outcome = error;
        return PACK_FAILED;
    }
    if (format_refused(w, opt, outcome))
        return PACK_FAILED;
    std::string out = pack_output_path(name);
    int replace;
    struct stat existing;
    if (!output_name_free(dir_fd, out, opt, &replace, &existing, outcome))
        return PACK_FAILED;
    if (!conversion_load_l3(&error)) {
        *outcome = error;
        return PACK_FAILED;
    }
    std::vector<std::string> notes = layout_notes(w);

    OutputFile o;
    if (!output_create(dir_fd, out.c_str(), &o, &error)) {
        *outcome = error;
        return PACK_FAILED;
    }
    int err_no;
    if (!write_skorv(in, w, opt, o.fd, outcome, &notes) ||
        !output_take_attributes(&o, &in->st, outcome)) {
        output_discard(&o);
        return PACK_FAILED;
    }
    if (!output_publish(&o, replace ? &existing : nullptr, &error, &err_no)) {
        *outcome = error;
        return PACK_FAILED;
    }
    if (!output_sync_folder(dir_fd)) {
        *outcome = std::string("written, but cannot flush the folder: ") + strerror(errno) +
                   (opt.remove_source ? "; the WAV is kept" : "");
        return PACK_FAILED;
    }
    for (const std::string &n : notes)
        *outcome += "; " + n;
    /* A WAV that its restore would not give back byte for byte is the only copy of what the
     * notes say would change. */
    if (opt.remove_source && !notes.empty()) {
        *outcome += "; the WAV is kept, since halvex would not restore it byte for byte";
        return PACK_DONE;
    }
    if (opt.remove_source && !remove_wav(in, dir_fd, name, outcome))
        return PACK_FAILED;
    return PACK_DONE;
}

PackResult pack_file(int dir_fd, const char *name, const PackOptions &opt, std::string *outcome)
{
    std::string out = pack_output_path(name);
    size_t n = strlen(name);
    if (strcasecmp(out.c_str(), name) == 0 || (n >= 4 && strcasecmp(name + n - 4, ".mp3") == 0)) {
        *outcome = "an .mp3 name: halvex-pack reads WAV files and writes FILE.mp3 beside them";
        return PACK_FAILED;
    }
    InputFile in;
    InputRefusal refusal;
    if (!input_open(dir_fd, name, INPUT_LOCK, &in, &refusal, outcome))
        return refusal == INPUT_HELD   ? PACK_SKIPPED
               : refusal == INPUT_GONE ? PACK_GONE
                                       : PACK_FAILED;
    PackResult r = pack_opened(&in, dir_fd, name, opt, outcome);
    input_close(&in);
    return r;
}
