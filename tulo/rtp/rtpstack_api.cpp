#include "tulo/rtp/rtpstack_api.h"
