// Skein_Initialize and Skein_Shutdown: the library-wide services (clock
// base, socket layer, random seed), counted so that pairs may nest.
#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "tulo/control/tulo_lib_main.h"

extern "C" {

SKEIN_API bool Skein_Initialize(void) {
  rtp_if_no_cancel no_cancel;
  return tulo_lib_main_module_init() == 1;
}

SKEIN_API bool Skein_Shutdown(void) {
  rtp_if_no_cancel no_cancel;
  return tulo_lib_main_module_fin() == 1;
}

}  // extern "C"
