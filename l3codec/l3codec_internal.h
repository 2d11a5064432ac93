/* Private parts of the MPEG Layer-3 codec driver: the driver instance, the stream states and
 * the helpers shared by the format, decoding and encoding code. */
#ifndef HALVEX_L3CODEC_INTERNAL_H
#define HALVEX_L3CODEC_INTERNAL_H

#include <stdint.h>

#include "acmdrv.h"
#include "l3codec_msg.h"
#include "mpeg_audio.h"

/* One open instance of the driver (DRV_OPEN .. DRV_CLOSE). It keeps the tag frame of the last
 * encoding stream that was flushed on it; tag_size 0: none. */
struct L3Instance {
    uint8_t tag_frame[MPEG_LAYER3_MAX_FRAME_BYTES];
    uint32_t tag_size;
};

/* ---- streams ------------------------------------------------------------------------------- */

struct L3Decoder;
struct L3Encoder;

MMRESULT l3_decoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Decoder **out);
MMRESULT l3_decoder_convert(L3Decoder *d, ACMDRVSTREAMHEADER *hdr);
/* What the stream has found so far: see L3CODEC_MSG_GET_STREAM_STATUS. */
void l3_decoder_status(const L3Decoder *d, L3STREAMSTATUS *status);
void l3_decoder_close(L3Decoder *d);
/* Salvage (L3CODEC_MSG_SALVAGE): decodes the whole stream once with a decoder of its own, and
 * plans the conversion of d from what came back. */
MMRESULT l3_decoder_salvage(L3Decoder *d, const uint8_t *src, uint32_t len, uint32_t target_samples,
                            uint32_t untagged_delay);
/* What a salvaged stream put in for what it lost; 0 when d is not salvaged. */
int l3_salvage_report(const L3Decoder *d, L3SALVAGEREPORT *report);

MMRESULT l3_encoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Instance *inst,
                         L3Encoder **out);
MMRESULT l3_encoder_convert(L3Encoder *e, ACMDRVSTREAMHEADER *hdr);
void l3_encoder_close(L3Encoder *e);

/* Checks of format records as they come from users' files. */
int l3_pcm_format_ok(const WAVEFORMATEX *f);
int l3_mp3_format_ok(const WAVEFORMATEX *f);

#endif
