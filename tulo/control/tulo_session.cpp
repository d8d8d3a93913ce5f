#include "tulo/control/tulo_session.h"

#include "tulo/runtime/dblog.h"

// Stand-in: replaced by the session object.
int32_t tulo_session_init_cb(tulo_ev_obj_t* /*ev*/) {
  dblog_printf("TU_SES", DBLOG_ERR, "%c%c_%c:%d: no session component", TULO_FN3, __LINE__);
  return -1;
}

int32_t tulo_session_fin_cb(tulo_ev_obj_t* /*ev*/) { return 1; }
