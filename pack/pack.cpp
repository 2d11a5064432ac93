#include "pack.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "codec.h"
#include "mpeg.h"
#include "riff.h"
#include "silence.h"
#include "skorv.h"

/* The temporary output of the file in progress, for the signal handler. */
static char temp_path[PATH_MAX + 32];
static volatile sig_atomic_t temp_live;

void pack_abandon_in_signal(void)
{
    if (temp_live)
        unlink(temp_path);
    temp_live = 0;
}

std::string pack_output_path(const std::string &input)
{
    size_t slash = input.rfind('/');
    size_t dot = input.rfind('.');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (dot != std::string::npos && dot > base)
        return input.substr(0, dot) + ".mp3";
    return input + ".mp3";
}

static std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

static std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* fsync of a directory, so that a rename or unlink in it is on disk. Filesystems that cannot
 * sync directories (EINVAL) are taken as done. */
static int sync_dir(const std::string &dir, std::string *error)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        *error = "cannot open folder " + dir + ": " + strerror(errno);
        return 0;
    }
    int r = fsync(fd);
    int e = errno;
    close(fd);
    if (r != 0 && e != EINVAL) {
        *error = "cannot flush folder " + dir + ": " + strerror(e);
        return 0;
    }
    return 1;
}

static int write_all(int fd, const void *p, size_t n, std::string *error)
{
    const uint8_t *b = (const uint8_t *)p;
    while (n) {
        ssize_t w = write(fd, b, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("cannot write the output: ") + strerror(errno);
            return 0;
        }
        b += w;
        n -= (size_t)w;
    }
    return 1;
}

static std::string rates_list(int version)
{
    int n;
    const int *r = mpeg_bitrates(version, &n);
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? " " : "") + std::to_string(r[i]);
    return s;
}

/* Renames from into to, failing with EEXIST when to exists (so that a file that appeared there
 * since it was checked is not replaced). Filesystems without the no-replace rename fall back to
 * a hard link, which fails the same way. */
static int rename_no_replace(const char *from, const char *to)
{
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    if (link(from, to) != 0)
        return -1;
    unlink(from);
    return 0;
}

struct Mapped {
    int fd = -1;
    uint8_t *bytes = nullptr;
    uint64_t size = 0;
    ~Mapped()
    {
        if (bytes)
            munmap(bytes, size);
        if (fd >= 0)
            close(fd);
    }
};

/* The packing proper, after the input is mapped. Writes into the open temporary file tfd. */
static int pack_mapped(const Mapped &in, const WavLayout &w,
                       const PackOptions &opt, int tfd, std::string *outcome,
                       std::vector<std::string> *notes)
{
    const WAVEFORMATEX &fmt = w.format;
    const uint8_t *data = in.bytes + w.data_offset;
    std::string error;

    /* The audio as PCM: as it is, or decoded through the codec manager. */
    WAVEFORMATEX pcm;
    std::vector<uint8_t> decoded;
    const uint8_t *pcm_bytes;
    uint32_t pcm_length;
    if (fmt.wFormatTag == WAVE_FORMAT_PCM) {
        pcm = fmt;
        pcm.cbSize = 0;
        pcm_bytes = data;
        pcm_length = w.data_size;
    } else {
        if (!codec_decode_to_pcm(in.bytes + w.fmt_offset, data, w.data_size, &pcm, &decoded,
                                 &error)) {
            *outcome = error;
            return 0;
        }
        if (decoded.empty()) {
            *outcome = "no audio to pack: halvex cannot restore a " +
                       format_tag_name(fmt.wFormatTag) + " file with an empty data chunk";
            return 0;
        }
        pcm_bytes = decoded.data();
        pcm_length = (uint32_t)decoded.size();
    }
    int eight_bit = pcm.wBitsPerSample == 8;
    uint32_t lead_keep = lead_silence_count(pcm_bytes, pcm_length, eight_bit);
    uint32_t tail_keep = tail_silence_count(pcm_bytes, pcm_length, eight_bit);

    int version = mpeg_version_for_rate(pcm.nSamplesPerSec);
    int kbps = opt.kbps ? opt.kbps : mpeg_default_bitrate(pcm.nSamplesPerSec, pcm.nChannels);
    std::vector<uint8_t> mp3;
    if (!codec_find_mp3_format(pcm, kbps, &mp3, &error)) {
        *outcome = error;
        return 0;
    }
    uint32_t stream_byte_rate = ((const WAVEFORMATEX *)mp3.data())->nAvgBytesPerSec;

    uint8_t header[PACKED_HEADER_SIZE];
    skorv_make_header(header, stream_byte_rate, lead_keep, tail_keep, pcm_length,
                      w.header_length, w.trailer_present, w.trailer_length);
    if (!write_all(tfd, header, sizeof header, &error) ||
        !write_all(tfd, in.bytes + w.header_offset, w.header_length, &error) ||
        !write_all(tfd, in.bytes + w.trailer_offset, w.trailer_length, &error)) {
        *outcome = error;
        return 0;
    }
    uint64_t stream_offset = PACKED_HEADER_SIZE + (uint64_t)w.header_length + w.trailer_length;
    EncodeResult enc;
    if (!codec_encode_mp3(pcm, mp3, pcm_bytes, pcm_length, tfd, stream_offset, &enc, &error)) {
        *outcome = "encoding: " + error;
        return 0;
    }
    if (stream_offset + enc.stream_bytes > 0xFFFFFFFFull) {
        *outcome = "the SKORV file would be 4 GiB or more";
        return 0;
    }
    if (!enc.tag_written)
        notes->push_back("no encoder-delay tag at " + std::to_string(kbps) +
                         " kbit/s (frames of " +
                         std::to_string(mpeg_frame_bytes(version, kbps, pcm.nSamplesPerSec)) +
                         " bytes are too small for it): decoding will not be sample-exact");
    char buf[256];
    snprintf(buf, sizeof buf, "%s, %d kbit/s, %llu -> %llu bytes", describe_format(fmt).c_str(),
             kbps, (unsigned long long)in.size,
             (unsigned long long)(stream_offset + enc.stream_bytes));
    *outcome = buf;
    return 1;
}

int pack_file(const std::string &input, const PackOptions &opt, std::string *outcome)
{
    std::string out = pack_output_path(input);
    std::string dir = dir_of(out);
    std::string error;
    if (strcasecmp(out.c_str(), input.c_str()) == 0 ||
        (input.size() >= 4 && strcasecmp(input.c_str() + input.size() - 4, ".mp3") == 0)) {
        *outcome = "an .mp3 name: halvex-pack reads WAV files and writes FILE.mp3 beside them";
        return 0;
    }

    Mapped in;
    in.fd = open(input.c_str(), O_RDONLY | O_NONBLOCK);
    if (in.fd < 0) {
        *outcome = std::string("cannot open: ") + strerror(errno);
        return 0;
    }
    struct stat st;
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *outcome = "not a regular file";
        return 0;
    }
    in.size = (uint64_t)st.st_size;
    if (in.size == 0) {
        *outcome = "not a WAV file (empty)";
        return 0;
    }
    void *m = mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, in.fd, 0);
    if (m == MAP_FAILED) {
        *outcome = std::string("cannot read: ") + strerror(errno);
        return 0;
    }
    in.bytes = (uint8_t *)m;

    WavLayout w;
    if (!parse_wav(in.bytes, in.size, &w, &error)) {
        *outcome = error;
        return 0;
    }
    const WAVEFORMATEX &fmt = w.format;
    if (fmt.nChannels == 0) {
        *outcome = "the fmt chunk names 0 channels";
        return 0;
    }
    if (fmt.nChannels > 2) {
        *outcome = std::to_string(fmt.nChannels) +
                   " channels: MPEG Layer-3 carries at most two";
        return 0;
    }
    if (!mpeg_version_for_rate(fmt.nSamplesPerSec)) {
        *outcome = "sample rate " + std::to_string(fmt.nSamplesPerSec) +
                   " Hz: MPEG Layer-3 carries only 8000, 11025, 12000, 16000, 22050, 24000, "
                   "32000, 44100 and 48000 Hz (resample first)";
        return 0;
    }
    int version = mpeg_version_for_rate(fmt.nSamplesPerSec);
    if (opt.kbps && !mpeg_bitrate_allowed(version, opt.kbps)) {
        *outcome = std::to_string(opt.kbps) + " kbit/s is not a bit rate of MPEG-" +
                   (version == 1 ? "1" : version == 2 ? "2" : "2.5") + " Layer-3 at " +
                   std::to_string(fmt.nSamplesPerSec) + " Hz (allowed: " + rates_list(version) +
                   ")";
        return 0;
    }
    if (fmt.wFormatTag == WAVE_FORMAT_PCM) {
        unsigned bits = fmt.wBitsPerSample;
        if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
            fmt.nBlockAlign != fmt.nChannels * bits / 8) {
            *outcome = "unsupported PCM layout (" + std::to_string(bits) + " bits, block align " +
                       std::to_string(fmt.nBlockAlign) + ")";
            return 0;
        }
        /* The restorer brings audio of every width but 8 bits to an even length; an odd data
         * size comes back one byte longer, which a trailer behind it would not survive. */
        if (bits != 8 && (w.data_size & 1) && w.trailer_present) {
            *outcome = "odd data size (" + std::to_string(w.data_size) + " bytes) of " +
                       std::to_string(bits) +
                       "-bit PCM followed by more chunks: halvex would restore the audio one "
                       "byte longer and misplace the chunks behind it";
            return 0;
        }
    }

    struct stat ost;
    int replace = 0;
    if (lstat(out.c_str(), &ost) == 0) {
        replace = 1;
        if (!S_ISREG(ost.st_mode)) {
            *outcome = base_of(out) + " exists and is not a regular file";
            return 0;
        }
        if (!opt.force && !skorv_file_has_magic(out.c_str())) {
            *outcome = base_of(out) +
                       " exists and is not a SKORV file (--force overwrites it)";
            return 0;
        }
    }

    if (!codec_load_l3(&error)) {
        *outcome = error;
        return 0;
    }

    std::vector<std::string> notes;
    if (w.data_truncated)
        notes.push_back("the data chunk runs past the end of the file: " +
                        std::to_string(w.data_size) + " of " +
                        std::to_string(w.data_size_stored) + " bytes packed");
    if (fmt.wFormatTag == WAVE_FORMAT_PCM && fmt.wBitsPerSample != 8 && (w.data_size & 1))
        notes.push_back("odd data size: halvex restores it one byte longer");
    if (fmt.wFormatTag != WAVE_FORMAT_PCM && fmt.nBlockAlign > 1 && w.data_size % fmt.nBlockAlign)
        notes.push_back("the data size (" + std::to_string(w.data_size) +
                        " bytes) is not a whole number of " + std::to_string(fmt.nBlockAlign) +
                        "-byte blocks: halvex restores whole blocks only");

    /* Written under a temporary name in the output's folder, renamed into place once complete
     * and on disk. */
    std::string tmpl = dir + "/." + base_of(out) + ".XXXXXX";
    if (tmpl.size() >= sizeof temp_path) {
        *outcome = "the output path is too long";
        return 0;
    }
    memcpy(temp_path, tmpl.c_str(), tmpl.size() + 1);
    int tfd = mkstemp(temp_path);
    if (tfd < 0) {
        *outcome = "cannot create a file in " + dir + ": " + strerror(errno);
        return 0;
    }
    temp_live = 1;
    mode_t mask = umask(0);
    umask(mask);
    fchmod(tfd, 0666 & ~mask);

    int ok = pack_mapped(in, w, opt, tfd, outcome, &notes);
    if (ok && fsync(tfd) != 0) {
        *outcome = std::string("cannot flush the output: ") + strerror(errno);
        ok = 0;
    }
    if (close(tfd) != 0 && ok) {
        *outcome = std::string("cannot close the output: ") + strerror(errno);
        ok = 0;
    }
    if (ok && (replace ? rename(temp_path, out.c_str())
                       : rename_no_replace(temp_path, out.c_str())) != 0) {
        if (errno == EEXIST)
            *outcome = base_of(out) + " appeared while packing; it is left alone";
        else
            *outcome = "cannot rename the output into place: " + std::string(strerror(errno));
        ok = 0;
    }
    if (!ok) {
        unlink(temp_path);
        temp_live = 0;
        return 0;
    }
    temp_live = 0;
    if (!sync_dir(dir, &error)) {
        *outcome = "written, but " + error + (opt.remove_source ? "; the WAV is kept" : "");
        return 0;
    }
    for (const std::string &n : notes)
        *outcome += "; " + n;
    if (opt.remove_source) {
        if (unlink(input.c_str()) != 0) {
            *outcome += std::string("; cannot delete the WAV: ") + strerror(errno);
            return 0;
        }
        sync_dir(dir_of(input), &error);
        *outcome += "; WAV deleted";
    }
    return 1;
}
