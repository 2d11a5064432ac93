/* Driver-specific messages of the MPEG Layer-3 codec driver "L3CODECP.ACM". */
#ifndef HALVEX_L3CODEC_MSG_H
#define HALVEX_L3CODEC_MSG_H

#include "acmdrv.h"

/* acmDriverMessage(had, L3CODEC_MSG_GET_TAG_FRAME, (LPARAM)buffer, (LPARAM)&size)
 *
 * Hands over the encoder-delay tag frame of the last encoding stream on this driver handle that
 * was flushed with ACM_STREAMCONVERTF_END. size (a DWORD) holds the buffer's size on entry and
 * the frame's size on return. The first frame that such a stream wrote is a placeholder of
 * exactly this size: the caller overwrites it in place with the tag frame.
 *
 * Returns MMSYSERR_NOERROR with the frame copied; ACMERR_NOTPOSSIBLE when there is no tag frame
 * (no stream was flushed, or the encoder dropped the tag: CBR frames of 156 bytes or less), size
 * then 0; MMSYSERR_INVALPARAM when the buffer is too small, size then the size needed. */
#define L3CODEC_MSG_GET_TAG_FRAME (ACMDM_USER + 1u)

#endif
