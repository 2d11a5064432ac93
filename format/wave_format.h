/* The WAVE format tags by name. */
#ifndef HALVEX_FORMAT_WAVE_FORMAT_H
#define HALVEX_FORMAT_WAVE_FORMAT_H

/* The short readable name of a format tag ("PCM", "IMA ADPCM", "Extensible", ...), or null for a
 * tag that has none here. */
const char *wave_format_tag_name(unsigned tag);

#endif
