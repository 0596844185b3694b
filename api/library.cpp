// ZOLAV_api. It keeps almost no state of its own: the user last recognised and
// whether a fingerprint login has happened, both reset when the library loads.

#include "zolav/ZOLAV_api.h"
