// The client side's part of the floor's port (qord/base/base_client.h).
#include "qord/base/base_client.h"
#include "qord/base/ctb.h"
#include "qord/cdb/cdb.h"
#include "qord/client/cci.h"
#include "qord/client/dsec.h"

// Forwards signing and session closing to the client code; a close needs both index and unique
// number to match, so a reused index cannot hit a newer session.
static_assert(CTB_NO_CLASS == CDB_NO_CLASS, "a block's no-class id is the class database's");

bool mcpx_sign_message(cci_conn* s, qord_xcb* msg) { return dsec_sign_message(s, msg); }

void mcpx_close_session(uint16_t lcid, uint32_t unique) {
  if (cci_conn* c = cci_find_conn(lcid, unique)) close_client_conn(c);
}
