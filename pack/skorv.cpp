#include "skorv.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "bytes.h"
#include "mpeg.h"
#include "riff.h"

void skorv_make_header(uint8_t out[PACKED_HEADER_SIZE], uint32_t stream_byte_rate,
                       uint32_t lead_keep, uint32_t tail_keep, uint32_t target_length,
                       uint32_t header_length, int trailer_present, uint32_t trailer_length)
{
    memcpy(out, SKORV_MAGIC_BYTES, SKORV_MAGIC_SIZE);
    put_le32(out + 6, stream_byte_rate);
    put_le32(out + 10, lead_keep);
    put_le32(out + 14, tail_keep);
    put_le32(out + 18, target_length);
    put_le32(out + 22, header_length);
    put_le32(out + 26, trailer_present ? trailer_length : TRAILER_ABSENT);
}

int skorv_file_has_magic(int dir_fd, const char *name)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t magic[SKORV_MAGIC_SIZE];
    ssize_t n = read(fd, magic, sizeof magic);
    close(fd);
    return n == (ssize_t)sizeof magic && memcmp(magic, SKORV_MAGIC_BYTES, SKORV_MAGIC_SIZE) == 0;
}

static void print_id4(FILE *out, const uint8_t *p)
{
    fputc('"', out);
    for (int i = 0; i < 4; i++)
        fputc(p[i] >= 0x20 && p[i] < 0x7f ? p[i] : '?', out);
    fputc('"', out);
}

int skorv_print_info(FILE *out, const char *name, const uint8_t *p, uint64_t size,
                     std::string *error)
{
    if (size < SKORV_MAGIC_SIZE || memcmp(p, SKORV_MAGIC_BYTES, SKORV_MAGIC_SIZE) != 0) {
        *error = "not a SKORV file";
        return 0;
    }
    if (size < PACKED_MIN_FILE_SIZE) {
        *error = "not a SKORV file (" + std::to_string(size) + " bytes, fewer than " +
                 std::to_string(PACKED_MIN_FILE_SIZE) + ")";
        return 0;
    }
    if (size > 0xFFFFFFFFull) {
        *error = "a broken SKORV file (4 GiB or more)";
        return 0;
    }
    uint32_t rate = get_le32(p + 6), lead = get_le32(p + 10), tail = get_le32(p + 14);
    uint32_t target = get_le32(p + 18), h = get_le32(p + 22), t_stored = get_le32(p + 26);
    int present = t_stored != TRAILER_ABSENT;
    uint32_t t = present ? t_stored : 0;
    if (h == 0 || 30ull + h + t > size) {
        *error = "a broken SKORV file (header_length " + std::to_string(h) +
                 ", trailer_length " + std::to_string(t) + " do not fit in " +
                 std::to_string(size) + " bytes)";
        return 0;
    }
    const uint8_t *header = p + 30;
    uint32_t audio_off = 30 + h + t, audio_len = (uint32_t)size - audio_off;

    fprintf(out, "%s: SKORV file, %llu bytes\n", name, (unsigned long long)size);
    fprintf(out, "  stream_byte_rate  %u", rate);
    if (rate)
        fprintf(out, " (%u kbit/s)", rate * 8 / 1000);
    else
        fprintf(out, " (no ceiling)");
    fprintf(out, "\n  lead_keep         %u\n  tail_keep         %u\n", lead, tail);
    fprintf(out, "  target_length     %u\n  header_length     %u\n", target, h);
    if (present)
        fprintf(out, "  trailer_length    %u\n", t);
    else
        fprintf(out, "  trailer_length    absent (0xFFFFFFFF)\n");

    fprintf(out, "  layout            offset      length\n");
    fprintf(out, "    fixed header    %10u  %10u\n", 0u, 30u);
    fprintf(out, "    header block    %10u  %10u  ", 30u, h);
    if (h >= 4)
        print_id4(out, header);
    if (h >= 8) {
        fprintf(out, " ... ");
        print_id4(out, header + h - 4);
    }
    fputc('\n', out);
    if (present)
        fprintf(out, "    trailer block   %10u  %10u\n", 30 + h, t);
    else
        fprintf(out, "    trailer block   (absent)\n");
    fprintf(out, "    MPEG stream     %10u  %10u\n", audio_off, audio_len);

    if (h >= 30) {
        WAVEFORMATEX f;
        memcpy(&f, header + 12, 18);
        fprintf(out, "  target format     %s, block align %u, %u bytes/s\n",
                describe_format(f).c_str(), (unsigned)f.nBlockAlign, (unsigned)f.nAvgBytesPerSec);
        if (f.wFormatTag != WAVE_FORMAT_PCM && 30u + f.cbSize > h)
            fprintf(out, "  warning           the target format's extra bytes (%u) run past "
                         "the header block\n", (unsigned)f.cbSize);
    } else {
        fprintf(out, "  warning           the header block is too short to hold a format\n");
    }
    if (h < 4 || memcmp(header, "WAVE", 4) != 0 || memcmp(header + h - 4, "data", 4) != 0)
        fprintf(out, "  warning           the header block does not run from \"WAVE\" to "
                     "\"data\"\n");

    MpegFrame fr;
    if (mpeg_parse_frame(p + audio_off, audio_len, &fr)) {
        fprintf(out, "  stream            MPEG-%s Layer-3, %d kbit/s, %u Hz, %s, first frame %u "
                     "bytes\n",
                fr.version == 1 ? "1" : fr.version == 2 ? "2" : "2.5", fr.kbps, fr.rate,
                fr.channels == 1 ? "mono" : "stereo", fr.size);
        MpegTag tag;
        if (mpeg_read_tag(p + audio_off, audio_len, &tag)) {
            fprintf(out, "  tag frame         \"%s\"", tag.kind);
            if (tag.frames)
                fprintf(out, ", %u frames", tag.frames);
            if (tag.has_lame)
                fprintf(out, ", delay %u, padding %u samples", tag.delay, tag.padding);
            fputc('\n', out);
        } else {
            fprintf(out, "  tag frame         none: decoding is not sample-exact\n");
        }
    } else if (audio_len) {
        fprintf(out, "  stream            does not begin with an MPEG Layer-3 frame\n");
    } else {
        fprintf(out, "  stream            empty\n");
    }
    return 1;
}
