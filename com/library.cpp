// ZOLAV_com. Loading the library does no device work: every export starts from
// process-wide state that is zero at load time.

#include "zolav/ZOLAV_com.h"
