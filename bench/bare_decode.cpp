/* The baseline of the restore benchmarks: a bare libmpg123 decode of an MPEG Layer-3 file to
 * memory, with the decoder set up as the MPEG Layer-3 driver sets it up (same flags, same
 * decoder variant through HALVEX_MPG123_DECODER, fixed output format, no resampling), fed in
 * passes of 64 KiB as the program's conversion loop feeds it, each frame decoded straight into
 * one reused buffer of the program's output size.
 *
 *   bare_decode FILE RATE CHANNELS [BITS]
 *
 * Prints the PCM bytes produced. */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mpg123.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bare_decode FILE RATE CHANNELS [BITS]\n");
        return 2;
    }
    long rate = std::atol(argv[2]);
    int channels = std::atoi(argv[3]);
    int bits = argc > 4 ? std::atoi(argv[4]) : 16;
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        std::perror(argv[1]);
        return 1;
    }
    const unsigned char *src = static_cast<const unsigned char *>(
        mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0));
    if (src == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    mpg123_init();
    int err = MPG123_OK;
    const char *variant = std::getenv("HALVEX_MPG123_DECODER");
    mpg123_handle *mh = mpg123_new(variant && *variant ? variant : nullptr, &err);
    if (!mh) {
        std::fprintf(stderr, "mpg123_new: %s\n", mpg123_plain_strerror(err));
        return 1;
    }
    int encoding = bits == 8 ? MPG123_ENC_UNSIGNED_8 : MPG123_ENC_SIGNED_16;
    long add = MPG123_NO_READAHEAD | MPG123_QUIET | MPG123_GAPLESS |
               (channels == 1 ? MPG123_MONO_MIX : MPG123_FORCE_STEREO);
    if (mpg123_param(mh, MPG123_ADD_FLAGS, add, 0) != MPG123_OK ||
        mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0) != MPG123_OK ||
        mpg123_format_none(mh) != MPG123_OK ||
        mpg123_format(mh, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, encoding) !=
            MPG123_OK ||
        mpg123_open_feed(mh) != MPG123_OK) {
        std::fprintf(stderr, "cannot set up the decoder\n");
        return 1;
    }
    std::vector<unsigned char> out(0x140000);
    size_t at = 0;
    unsigned long long total = 0;
    const size_t pass = 65536;
    for (off_t pos = 0; pos < st.st_size; pos += off_t(pass)) {
        size_t n = size_t(st.st_size - pos) < pass ? size_t(st.st_size - pos) : pass;
        if (mpg123_feed(mh, src + pos, n) != MPG123_OK)
            break;
        for (;;) {
            off_t num;
            unsigned char *audio;
            size_t bytes = 0;
            /* As the driver does: each frame is decoded straight into the output memory. */
            if (out.size() - at < mpg123_outblock(mh))
                at = 0;
            mpg123_replace_buffer(mh, out.data() + at, out.size() - at);
            int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
            if (r == MPG123_NEW_FORMAT)
                continue;
            if (r != MPG123_OK)
                break;
            if (audio != out.data() + at)
                std::memmove(out.data() + at, audio, bytes);
            at += bytes;
            total += bytes;
        }
    }
    std::printf("%llu\n", total);
    mpg123_delete(mh);
    mpg123_exit();
    munmap(const_cast<unsigned char *>(src), size_t(st.st_size));
    close(fd);
    return 0;
}
