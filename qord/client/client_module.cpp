// The client side as a module group of qord: fills the spine's slots for the security thread,
// the client servers, responses, access control and the long status.
#include "qord/client/client_module.h"

#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/ctb.h"
#include "qord/base/mcp.h"
#include "qord/client/acl.h"
#include "qord/client/cci.h"
#include "qord/client/dsec.h"
#include "qord/client/mcp_internal.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"

static const char qord_src_version[] = "1.3";

int cci_stream_hdr_done(void* conn, uint8_t* buf, uint32_t len);
int cci_stream_msg_done(void* conn, uint8_t* buf, uint32_t len);

namespace {

void sec_start() {
  make_sec_thread();
  dsec_enable_security();
}

void send_response(qord_qlink* link) {
  cci_conn* c = qord_container_of(link, cci_conn, rsp_link);
  c->flags &= ~CCI_F_ON_RSPQ;
  if (c->flags & CCI_F_FREE_ON_RSPQ) return cci_send_rsp(c);
  if (c->pending) mcp_complete_response(c);
  // A peer's pseudo-connection has no socket: completing the response above handed it to the
  // peer side for sending.
  if (c->fd == -1) return;
  cci_send_rsp(c);
}

int remote_count() { return remote_client_count; }

}  // namespace

// TEMPORARY routing stub, until the command engine takes over routing_queue: every block is
// answered at once. Manager commands first pass access control (denied: 0x40010, 2610-418);
// everything else is answered with 0x40014 and 2610-426, "not currently available on node",
// which is what a client sees while no resource manager can be reached.
void client_stub_route_list(qord_qlink* l) {
  while (l) {
    qord_qlink* next = l->next;
    ctb* b = ctb_take_routing_element(l);
    l = next;
    cci_conn* s = b->session;
    if (s && !(b->flags & CTB_F_CANCELLED)) {
      bool denied = b->kind == CTB_K_RMCMD && acl_check(b, 0) != 0;
      uint32_t err = denied ? qorp::kErrPermission : qorp::kErrNotOnNode;
      uint8_t* ced = denied ? mcp_make_ced(b->locale_name, QMSG_2610_418, "")
                            : mcp_make_ced(b->locale_name, QMSG_2610_426, "s", s->node_name);
      for (int i = 0; i < b->nslots; ++i) {
        const cmd_vgf_row& row = cmd_vgf_funcs[b->slots[i].row];
        uint32_t left = uint32_t(b->nslots - i);
        uint8_t* r;
        if (row.class_error) {
          // Control commands always name their resource; class-level answers name the class.
          const qk_resource_handle_t* h = ctb_assigned_handle(b, i);
          bool needs_handle =
              row.class_error == mcpgce_online || row.class_error == mcpgce_offline ||
              row.class_error == mcpgce_reset || row.class_error == mcpgce_val_rsrc_handles;
          if (!h && needs_handle) h = &qord_invalid_handle;
          r = row.class_error(b, i, left, h, err, nullptr, ced, 0, 0);
        } else {
          r = mcprsp_d_common(s, b->version, b, row.code, b->slots[i].cmd_id, left, row.rsp_size,
                              err, nullptr, ced, 0, 0);
          if (b->kind == CTB_K_REGISTER && b->cmd_buf && b->cmd_buf->slots[0].len >= 16)
            qk::put_h32(r + qorp::kRspRegId, qk::get_h32(b->cmd_buf->slots[0].buf + 12));
        }
        qk::put_h32(r + qorp::kRspComplete, qorp::kCompleteFinal);
        b->slots[i].flags |= CTB_S_FINAL | CTB_S_ANSWERED;
      }
      std::free(ced);
    }
    QORD_ASSERT(free_ctb_check(b) == 1, b->refs, b->pending, "stub router: block kept");
  }
  mcp_complete_response_queue();
}

constinit const qord_hooks_t qord_client_hooks = {
    .sec_start = sec_start,
    .cci_open_unix = cci_make_Unix_server,
    .cci_open_tcp = cci_make_Internet_server,
    .cci_close_tcp = cci_rm_Internet_server,
    .complete_responses = mcp_complete_response_queue,
    .send_response = send_response,
    .responses_sent = dsec_responses_sent,
    .acl_reload = acl_reload_hook,
    .status_connections = cci_status_connections,
    .remote_client_count = remote_count,
    .stream_hdr_done = cci_stream_hdr_done,
    .stream_msg_done = cci_stream_msg_done,
};

constinit const qord_hooks_t qord_client_stub_hooks = {
    .route_list = client_stub_route_list,
};
