/*
 * Answers whether a folder entry starts with the SKORV magic, and prints a SKORV file held in
 * memory as text. For printing, lay_out_skorv first checks the header's lengths against the file
 * size and turns them into offsets. The print functions then index the bytes by those offsets
 * without checking the block bounds again, so they may run only after it has succeeded. The MPEG
 * stream has no length field: it is whatever follows the fixed header, header block and optional
 * trailer.
 */
#include "skorv.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "mpeg_audio.h"
#include "riff.h"
#include "skorv_header.h"

int skorv_file_has_magic(int dir_fd, const char *name)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t magic[SKORV_MAGIC_SIZE];
    ssize_t n = read(fd, magic, sizeof magic);
    close(fd);
    // A read error or a file shorter than the magic gives 0 too, just like a file of another kind.
    return n == (ssize_t)sizeof magic && has_skorv_magic(magic, sizeof magic);
}

/* A SKORV file's blocks: where each begins and how long it is. */
struct SkorvLayout {
    PackedHeaderFields fields;
    // Kept apart from the length, so that a trailer of 0 bytes is not shown as an absent one.
    int trailer_present;
    uint32_t trailer_length; /* 0 when absent */
    uint32_t audio_offset, audio_length;
};

/* Reads the fixed header and checks that the blocks fit into the file, as the restorer does. 0
 * with the reason in error when they do not. */
static int lay_out_skorv(const uint8_t *p, uint64_t size, SkorvLayout *l, std::string *error)
{
    if (!has_skorv_magic(p, size)) {
        *error = "not a SKORV file";
        return 0;
    }
    if (size < PACKED_MIN_FILE_SIZE) {
        *error = "not a SKORV file (" + std::to_string(size) + " bytes, fewer than " +
                 std::to_string(PACKED_MIN_FILE_SIZE) + ")";
        return 0;
    }
    // Offsets and lengths are held in 32 bits; this limit lets size be narrowed below without
    // loss.
    if (size > 0xFFFFFFFFull) {
        *error = "a broken SKORV file (4 GiB or more)";
        return 0;
    }
    read_packed_header(p, &l->fields);
    uint32_t h = l->fields.header_length;
    l->trailer_present = l->fields.trailer_length != TRAILER_ABSENT;
    l->trailer_length = l->trailer_present ? l->fields.trailer_length : 0;
    uint32_t t = l->trailer_length;
    // The sum is taken in 64 bits because header_length comes from the file: 0xFFFFFFF0 + 0x20
    // would wrap to 0x10 in 32 bits and seem to fit. A sum equal to size passes and leaves an
    // empty stream.
    if (h == 0 || (uint64_t)PACKED_HEADER_SIZE + h + t > size) {
        *error = "a broken SKORV file (header_length " + std::to_string(h) + ", trailer_length " +
                 std::to_string(t) + " do not fit in " + std::to_string(size) + " bytes)";
        return 0;
    }
    l->audio_offset = PACKED_HEADER_SIZE + h + t;
    l->audio_length = (uint32_t)size - l->audio_offset;
    return 1;
}

static void print_fields(FILE *out, const SkorvLayout &l)
{
    const PackedHeaderFields &f = l.fields;
    fprintf(out, "  stream_byte_rate  %u", f.stream_byte_rate);
    // 0 means no ceiling; other rates are also shown in whole kbit/s, 16000 giving 128.
    if (f.stream_byte_rate)
        fprintf(out, " (%u kbit/s)", f.stream_byte_rate * 8 / 1000);
    else
        fprintf(out, " (no ceiling)");
    fprintf(out, "\n  lead_keep         %u\n  tail_keep         %u\n", f.lead_keep, f.tail_keep);
    fprintf(out, "  target_length     %u\n  header_length     %u\n", f.target_length,
            f.header_length);
    if (l.trailer_present)
        fprintf(out, "  trailer_length    %u\n", l.trailer_length);
    else
        fprintf(out, "  trailer_length    absent (0xFFFFFFFF)\n");
}

static void print_id4(FILE *out, const uint8_t *p)
{
    fputc('"', out);
    // Bytes outside printable ASCII become '?', so the file cannot send control characters to a
    // terminal: 64 61 00 61 prints as "da?a".
    for (int i = 0; i < 4; i++)
        fputc(p[i] >= 0x20 && p[i] < 0x7f ? p[i] : '?', out);
    fputc('"', out);
}

static void print_layout(FILE *out, const uint8_t *header, const SkorvLayout &l)
{
    uint32_t h = l.fields.header_length;
    fprintf(out, "  layout            offset      length\n");
    fprintf(out, "    fixed header    %10u  %10u\n", 0u, PACKED_HEADER_SIZE);
    fprintf(out, "    header block    %10u  %10u  ", PACKED_HEADER_SIZE, h);
    if (h >= 4)
        print_id4(out, header);
    // From 8 bytes up the first and last ids do not overlap; a shorter block shows its first id at
    // most.
    if (h >= 8) {
        fprintf(out, " ... ");
        print_id4(out, header + h - 4);
    }
    fputc('\n', out);
    if (l.trailer_present)
        fprintf(out, "    trailer block   %10u  %10u\n", PACKED_HEADER_SIZE + h, l.trailer_length);
    else
        fprintf(out, "    trailer block   (absent)\n");
    fprintf(out, "    MPEG stream     %10u  %10u\n", l.audio_offset, l.audio_length);
}

/* The target format that the header block holds, and what is wrong with the block. */
static void print_target_format(FILE *out, const uint8_t *header, uint32_t h)
{
    // All 18 bytes, cbSize included, must lie in the block before they are copied out.
    if (h >= TARGET_FORMAT_OFFSET + sizeof(WAVEFORMATEX)) {
        WAVEFORMATEX f;
        memcpy(&f, header + TARGET_FORMAT_OFFSET, sizeof f);
        fprintf(out, "  target format     %s, block align %u, %u bytes/s\n",
                describe_format(f).c_str(), (unsigned)f.nBlockAlign, (unsigned)f.nAvgBytesPerSec);
        // PCM is exempt since its cbSize may be the start of the next id: "da" would read as 24932
        // extra bytes and raise a false warning.
        if (f.wFormatTag != WAVE_FORMAT_PCM &&
            TARGET_FORMAT_OFFSET + sizeof(WAVEFORMATEX) + f.cbSize > h)
            fprintf(out,
                    "  warning           the target format's extra bytes (%u) run past "
                    "the header block\n",
                    (unsigned)f.cbSize);
    } else {
        fprintf(out, "  warning           the header block is too short to hold a format\n");
    }
    // The length test comes first so that neither comparison reads outside the block. A mismatch
    // only warns; the printing goes on.
    if (h < 4 || memcmp(header, "WAVE", 4) != 0 || memcmp(header + h - 4, "data", 4) != 0)
        fprintf(out, "  warning           the header block does not run from \"WAVE\" to "
                     "\"data\"\n");
}

static const char *version_name(int version)
{
    return version == 1 ? "1" : version == 2 ? "2" : "2.5";
}

/* The stream's first frame, and its encoder-delay tag. */
static void print_stream(FILE *out, const uint8_t *stream, uint32_t length)
{
    // The frame parser is given the start of the stream, so a leading ID3v2 tag is stepped over
    // first. Pointer and length move together to keep the same end, which needs a tag size no
    // greater than length.
    size_t id3 = mpeg_id3v2_bytes(stream, length);
    if (id3 != 0) {
        fprintf(out, "  ID3v2 tag         %zu bytes\n", id3);
        stream += id3;
        length -= (uint32_t)id3;
    }
    MpegHeader fr;
    if (!mpeg_parse_layer3_frame(stream, length, &fr)) {
        if (length)
            fprintf(out, "  stream            does not begin with an MPEG Layer-3 frame\n");
        else
            fprintf(out, "  stream            empty\n");
        return;
    }
    fprintf(out,
            "  stream            MPEG-%s Layer-3, %d kbit/s, %u Hz, %s, first frame %u "
            "bytes\n",
            version_name(fr.version), fr.kbps, fr.rate, fr.channels == 1 ? "mono" : "stereo",
            fr.size);
    MpegTag tag;
    if (!mpeg_read_tag(stream, length, &tag)) {
        fprintf(out, "  tag frame         none\n");
    } else {
        fprintf(out, "  tag frame         \"%s\"", tag.kind);
        if (tag.frames)
            fprintf(out, ", %u frames", tag.frames);
        if (tag.has_lame)
            fprintf(out, ", delay %u, padding %u samples", tag.delay, tag.padding);
        // Music length and CRC are shown only when the record is intact, whereas delay and padding
        // above appear even if its CRC disagrees.
        if (tag.record_intact)
            fprintf(out, ", music %u bytes, CRC 0x%04X", tag.music_length, tag.music_crc);
        else if (tag.has_lame)
            fprintf(out, ", its own CRC disagrees");
        fputc('\n', out);
    }
    if (!tag.has_lame) {
        // With no recorded delay, the estimate for the encoder is shown beside the decoder's fixed
        // share. The words in brackets depend only on whether the estimate equals
        // MPEG_LAME_ENCODER_DELAY.
        uint32_t delay = mpeg_untagged_encoder_delay(stream, length);
        fprintf(out, "  delay assumed     %u (decoder) + %u (encoder, %s) samples\n",
                MPEG_LAYER3_DECODER_DELAY, delay,
                delay == MPEG_LAME_ENCODER_DELAY ? "lame family" : "the least of any");
    }
}

int skorv_print_info(FILE *out, const char *name, const uint8_t *p, uint64_t size,
                     std::string *error)
{
    SkorvLayout l;
    // Checked before the first fprintf, which is what leaves out untouched for a refused file.
    // Later warnings, or a stream without a valid first frame, still end in 1.
    if (!lay_out_skorv(p, size, &l, error))
        return 0;
    const uint8_t *header = p + PACKED_HEADER_SIZE;
    fprintf(out, "%s: SKORV file, %llu bytes\n", name, (unsigned long long)size);
    print_fields(out, l);
    print_layout(out, header, l);
    print_target_format(out, header, l.fields.header_length);
    print_stream(out, p + l.audio_offset, l.audio_length);
    return 1;
}
