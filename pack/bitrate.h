/* The bit rate of the stream that the packer writes. */
#ifndef HALVEX_PACK_BITRATE_H
#define HALVEX_PACK_BITRATE_H

#include <stdint.h>

#include <string>

/* The bit rate (kbit/s) used when none is given: 128 stereo and 64 mono at 32 kHz and above;
 * below, the lowest rate whose frames are large enough for the encoder-delay tag. 0 for a rate
 * that MPEG audio cannot carry. */
int pack_default_bitrate(uint32_t rate, int channels);

/* The Layer-3 bit rates of an MPEG version, "32 40 ... 320". */
std::string bitrates_text(int version);

#endif
