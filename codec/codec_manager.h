/* The codec-manager operations the program uses: the manager's records, constants, statuses and
 * calls (registration, enumeration, metrics, suggestion, conversion streams). */
#ifndef HALVEX_CODEC_CODEC_MANAGER_H
#define HALVEX_CODEC_CODEC_MANAGER_H

#include "acm.h"
#include "acmdrv.h"

#endif
