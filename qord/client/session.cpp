// Session set-up: the states a connection runs through before it may send resource commands,
// the six set-up commands and their answers, the protocol version, the session scope and the
// message-authentication policy.
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/mcp.h"
#include "qord/client/cci.h"
#include "qord/client/cmdtab.h"
#include "qord/client/dsec.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Takes a connection from its start command to the open state. cci_session_setup picks the handler
// that fits the current state and closes the connection when none does. The handlers read the
// message, record what they find in the connection and have the answer queued by
// cci_queue_session_response, some directly and some by way of the dsec functions. State moves in
// two places: the handlers set it before they answer, and the response function makes the changes
// that follow a final answer. A protect command that overtakes the answer to a token is parked in
// the connection and run once that answer is queued.
static const char qord_src_version[] = "1.6";

namespace {

// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, while 8 stays 8 and 0 stays 0.
uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }

// The message-authentication policy: a remote, authenticated client that did not agree to
// message protection is refused while authentication is required (-m).
bool policy_refuses(const cci_conn* c) {
  // Local connections are exempt, and so is everyone while the requirement is off. A missing
  // network identity does not count as unauthenticated below: it goes on to the protection test.
  if (!(c->flags & CCI_F_REMOTE) || !(qord_flags & QF_MSGAUTH_REQUIRED)) return false;
  const char* id = ident_network(c->identity);
  if (id && std::strcmp(id, ident_unauthenticated) == 0) return false;
  return !(c->flags & CCI_F_PROTECT_OK);
}

void policy_close(cci_conn* c) {
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_204, int(CCI_BAD_POLICY));
  cci_mark_closing(c);
}

// Keeps the session information of a command (46, or a start command at the same offsets).
// 0, or qorp::kErrScope when the scope is not available.
uint32_t keep_info(cci_conn* c, const cmd_view& v) {
  c->pid = int32_t(v.u32(qorp::kInfoPid));
  c->start_time = v.u32(qorp::kInfoStart);
  c->start_w2 = v.u32(qorp::kInfoStart2);
  c->start_w3 = v.u32(qorp::kInfoStart3);
  // The command may be read again on the same connection, so the earlier name is released first. A
  // command without a name leaves an empty string, not a null pointer.
  std::free(c->name);
  const char* name = v.str(qorp::kInfoName);
  c->name = qord_strdup(name ? name : "");
  c->reg_split[0] = v.u32(qorp::kInfoRowMask);
  c->reg_split[1] = v.u32(qorp::kInfoRowShift);
  c->reg_split[2] = v.u32(qorp::kInfoSlotMask);
  c->reg_split[3] = v.u32(qorp::kInfoSlotShift);
  c->req_scope = v.u32(qorp::kInfoScope);
  uint32_t scope = get_session_scope(c->req_scope);
  // Scope 0 means that the daemon's mode offers nothing the client asked for. The fields above are
  // already stored by then, but the scope bits, domain and node name keep their former values; the
  // callers answer with the error, which marks the connection closing.
  if (scope == 0) return qorp::kErrScope;
  c->flags = (c->flags & ~CCI_SCOPE_MASK) | scope;
  const char* node = nullptr;
  if (scope == CCI_SCOPE_SR) {
    c->domain = &cluster_domain_info[0];
    node = nid_entry_name(get_nodeID_info_from_ID(domain_key_of(0), node_ID));
  } else if (scope == CCI_SCOPE_DM) {
    c->domain = &cluster_domain_info[1];
    node = nid_entry_name(get_nodeID_info_from_ID(domain_key_of(1), node_ID));
  } else {
    c->domain = nullptr;
    node = local_node_name_count > 0 ? local_node_names[0] : nullptr;
  }
  c->node_name = node && node[0] ? node : unknown_node_name;
  return 0;
}

// An absent, empty or out-of-range locale is skipped without an error, since a session can run
// without one. The bounds are checked before the offset is turned into a pointer.
void keep_locale_of(cci_conn* c, const cmd_view& v, size_t off_field, size_t len_field) {
  uint32_t off = v.u32(off_field), len = v.u32(len_field);
  if (off == qorp::kNone || len == 0 || !qk::in_bounds(off, len, v.len)) return;
  cci_keep_locale(c, v.p + off, len);
}

// Returns a pointer into the message itself, so it is valid only until cci_session_setup frees
// that message. Null with length 0 stands for an absent or out-of-range field; a zero length alone
// is not turned into null here.
const uint8_t* blob(const cmd_view& v, size_t off_field, size_t len_field, uint32_t* len) {
  uint32_t off = v.u32(off_field), l = v.u32(len_field);
  if (off == qorp::kNone || !qk::in_bounds(off, l, v.len)) {
    *len = 0;
    return nullptr;
  }
  *len = l;
  return v.p + off;
}

void answer(cci_conn* c, const cmd_view& v, uint32_t error = 0, uint8_t* detail = nullptr) {
  cci_queue_session_response(c, v.code(), v.id(), nullptr, 0, true, error, detail);
}

void start(cci_conn* c, const cmd_view& v) {
  // When the client wants to negotiate, nothing else is read from this command: locale, methods
  // and session information come with later commands. The state is set before the answer because
  // the response function looks for CCI_ST_VERSION to add the negotiate bit.
  if (v.u32(qorp::kStartFlags) & qorp::kStartNegotiate) {
    c->state = CCI_ST_VERSION;
    return answer(c, v);
  }
  c->version = qorp::kVersionImplicit;
  keep_locale_of(c, v, qorp::kStartLocaleOff, qorp::kStartLocaleLen);
  if (keep_info(c, v) != 0) return answer(c, v, qorp::kErrScope);
  uint32_t len;
  const uint8_t* methods = blob(v, qorp::kStartMethodsOff, qorp::kStartMethodsLen, &len);
  // Without a method list there is nothing to reconcile, so the next command expected is a token.
  if (!methods) {
    c->state = CCI_ST_AUTH;
    return answer(c, v);
  }
  // The answer to a start command does not advance the state in cci_queue_session_response, which
  // is why CCI_ST_METHODS accepts an authenticate command as well as a methods command.
  c->state = CCI_ST_METHODS;
  dsec_reconcile_methods(c, v.code(), v.id(), len, methods);
}

void version(cci_conn* c, const cmd_view& v) {
  uint32_t n = v.u32(qorp::kVerCount);
  if (!c->locale) keep_locale_of(c, v, qorp::kVerLocaleOff, qorp::kVerLocaleLen);
  if (c->version == 0) {
    // The daemon's order of preference decides, not the client's: a client listing 17, 19 gets 19,
    // because the whole list is searched for 19 before 18 or 17 is tried.
    static const uint16_t preferred[] = {19, 18, 17};
    for (uint16_t p : preferred) {
      for (uint32_t i = 0; i < n && c->version == 0; ++i)
        if (v.u32(qorp::kVerList + 4 * i) == p) c->version = p;
      if (c->version) break;
    }
  }
  if (c->version == 0) {
    // The refusal is itself a response and takes its header version from the connection, so one is
    // set first. The version word in its body is still 0 because of the error.
    c->version = 17;
    cci_queue_session_response(c, v.code(), v.id(), nullptr, 0, true, qorp::kErrNoVersion, nullptr);
    return;
  }
  c->state = CCI_ST_METHODS;
  answer(c, v);
}

void authenticate(cci_conn* c, const cmd_view& v) {
  c->state = CCI_ST_AUTH;
  uint32_t len;
  const uint8_t* token = blob(v, qorp::kAuthTokenOff, qorp::kAuthTokenLen, &len);
  if (!token) return answer(c, v, qorp::kErrAuthFailed);
  // Set before the call, because queuing the answer clears it; set afterwards, it could stay on
  // after an answer that came at once.
  c->auth_waiting = true;
  dsec_auth(c, v.code(), v.id(), len, token);
}

void protect(cci_conn* c, const cmd_view& v) {
  if (v.u32(qorp::kProtWant) & qorp::kProtAsked) {
    uint8_t* detail = nullptr;
    // On an error the detail buffer passes to cci_queue_session_response, which frees it.
    uint32_t e = dsec_check_protect(c, &detail);
    if (e) return answer(c, v, e, detail);
  }
  // The flag has to be final before the answer is queued: the response function reports it to the
  // client in word 56 and then applies the policy to it. It is dropped when the daemon has
  // protection disabled or the client did not ask for it.
  if (qord_flags & QF_MSGAUTH_DISABLED) c->flags &= ~CCI_F_PROTECT_OK;
  if (!(v.u32(qorp::kProtWant) & qorp::kProtAsked)) c->flags &= ~CCI_F_PROTECT_OK;
  bool agreed = c->flags & CCI_F_PROTECT_OK;
  c->state = CCI_ST_INFO;
  answer(c, v);
  // This answer is the last unsigned message; from the next on both directions are signed.
  if (agreed && !(c->flags & CCI_F_CLOSING)) {
    c->flags |= CCI_F_PROTECT;
    c->sig_step = CCI_SIG_EXPECT;
    c->sig_nread = 0;
  }
}

void session_info(cci_conn* c, const cmd_view& v) {
  if (keep_info(c, v) != 0) return answer(c, v, qorp::kErrScope);
  c->state = CCI_ST_OPEN;
  answer(c, v);
}

}  // namespace

// Returns one scope bit, or 0 when no requested scope is available. Where a request names several,
// the first available one in the order of its name wins: with only QF_MODE_DD set, kScopeSrDm
// gives DM, kScopeSr gives 0 and kScopeSrLocal falls back to local. Unlisted values give local.
uint32_t get_session_scope(uint32_t requested) {
  bool sr = qord_flags & QF_MODE_SR;
  bool dm = qord_flags & QF_MODE_DD;
  const uint32_t SR = sr ? uint32_t(CCI_SCOPE_SR) : 0u, DM = dm ? uint32_t(CCI_SCOPE_DM) : 0u,
                 L = CCI_SCOPE_LOCAL;
  switch (requested & qorp::kScopeMask) {
    case qorp::kScopeLocal:
      return L;
    case qorp::kScopeSr:
      return SR;
    case qorp::kScopeDm:
      return DM;
    case qorp::kScopeSrLocal:
      return sr ? SR : L;
    case qorp::kScopeDmLocal:
      return dm ? DM : L;
    case qorp::kScopeSrDm:
      return sr ? SR : DM;
    case qorp::kScopeDmSr:
      return dm ? DM : SR;
    case qorp::kScopeSrDmLocal:
      return sr ? SR : dm ? DM : L;
    case qorp::kScopeDmSrLocal:
      return dm ? DM : sr ? SR : L;
    default:
      return L;
  }
}

void cci_keep_locale(cci_conn* c, const uint8_t* block, uint32_t len) {
  char* name = nullptr;
  if (qk_pmsg_check_locale_1(block, len) != 0 ||
      qk_pmsg_get_locale_1(block, len, QK_PMSG_LOC_MESSAGES, &name) != 0) {
    // A block that does not read, or names a locale outside the catalogs, is not kept: the
    // session speaks the daemon's own locale.
    QTRC(TRC_CCI, "cci: connection %d: locale block refused, the daemon's own is used\n",
         int(c->lcid));
    return;
  }
  // The old locale is released only after the new block has passed both checks, so a refused block
  // leaves the earlier one in place.
  std::free(c->locale);
  // The stored length is rounded up to a multiple of 4, so 13 bytes are kept as 16; only the
  // original 13 are copied, as the source need not hold more.
  uint32_t rounded = (len + 3) & ~3u;
  c->locale = static_cast<uint8_t*>(qord_malloc_clear(rounded));
  std::memcpy(c->locale, block, len);
  c->locale_len = rounded;
  std::free(c->locale_name);
  c->locale_name = qord_strdup(name);
  std::free(name);
}

// Takes over msg: it is freed at the end, or kept in held_setup when the command has to wait. The
// view points into msg, so the free comes after the handlers have run.
void cci_session_setup(cci_conn* c, uint8_t* msg, uint32_t len) {
  uint32_t off = qk::get_h32(msg + qorp::kHdrOffsets);
  cmd_view v{msg + off, qk::get_h32(msg + off)};
  (void)len;
  // Read once here because the trace below still needs the code after msg has been freed.
  uint32_t code = v.code();
  // Tells only whether the command fits the state. A fitting command that fails has been answered
  // with an error and marked closing, and is not closed again below.
  bool ok = false;
  switch (c->state) {
    case CCI_ST_START:
      ok = code == qorp::kCmdStartSession;
      if (ok) start(c, v);
      break;
    case CCI_ST_VERSION:
      ok = code == qorp::kCmdVersion;
      if (ok) version(c, v);
      break;
    case CCI_ST_METHODS:
      if (code == qorp::kCmdMethods) {
        ok = true;
        uint32_t n;
        const uint8_t* m = blob(v, qorp::kMethOff, qorp::kMethLen, &n);
        dsec_reconcile_methods(c, code, v.id(), n, m);
      } else if (code == qorp::kCmdAuthenticate) {
        ok = true;
        authenticate(c, v);
      }
      break;
    case CCI_ST_AUTH:
      if (code == qorp::kCmdProtect && c->auth_waiting && !c->held_setup) {
        // It came with the client's last token, whose answer the security thread still works
        // out: it waits for that answer so that it is answered in the state the token leaves.
        c->held_setup = msg;
        c->held_setup_len = len;
        return;
      }
      // While a protect command is parked, a further token is out of order and closes the
      // connection.
      ok = code == qorp::kCmdAuthenticate && !c->held_setup;
      if (ok) authenticate(c, v);
      break;
    case CCI_ST_PROTECT:
      ok = code == qorp::kCmdProtect;
      if (ok) protect(c, v);
      break;
    case CCI_ST_INFO:
      ok = code == qorp::kCmdSessionInfo;
      if (ok) session_info(c, v);
      break;
    default:
      break;
  }
  std::free(msg);
  if (!ok) {
    QTRC(TRC_CCI, "cci: connection %d: command 0x%08x in set-up state %d, closed\n", int(c->lcid),
         code, int(c->state));
    close_client_conn(c);
  }
}

namespace {

// The command held behind a token whose answer has just been queued, now in the state that
// answer left: a state it does not fit (after a non-final answer) closes the connection.
void run_held_setup(cci_conn* c) {
  if (!c->held_setup || (c->flags & CCI_F_CLOSING)) return;
  uint8_t* held = c->held_setup;
  uint32_t held_len = c->held_setup_len;
  // Cleared before the call, since cci_session_setup takes over the message and tests held_setup
  // in the authentication state.
  c->held_setup = nullptr;
  cci_session_setup(c, held, held_len);
}

}  // namespace

void cci_queue_session_response(cci_conn* c, uint32_t code, uint32_t id, const uint8_t* data,
                                uint32_t data_len, bool final_answer, uint32_t error,
                                uint8_t* detail) {
  QORD_ASSERT(code == qorp::kCmdStartSession || code == qorp::kCmdAuthenticate ||
                  code == qorp::kCmdVersion || code == qorp::kCmdMethods ||
                  code == qorp::kCmdSessionInfo || code == qorp::kCmdSession47 ||
                  code == qorp::kCmdProtect,
              code, 0, "session response code");
  uint32_t fixed = qorp::kSessRspSize + align8(data_len);
  uint8_t* r = mcprsp_d_common(c, uint8_t(c->version), nullptr, code, id, 1, fixed, error, nullptr,
                               detail, 0, 0);
  std::free(detail);
  uint32_t w56 = 0, w60 = 0;
  switch (code) {
    // The two words at 56 and 60 depend on the command: the agreed version, the protection flag,
    // or by default the offset and length of the data, with kNone as the offset when there is no
    // data.
    case qorp::kCmdVersion:
      w60 = error ? 0 : c->version;
      break;
    case qorp::kCmdProtect:
      w56 = error == 0 && (c->flags & CCI_F_PROTECT_OK) ? 1 : 0;
      break;
    case qorp::kCmdSessionInfo:
      break;
    default:
      w56 = data_len ? uint32_t(qorp::kSessData) : qorp::kNone;
      w60 = data_len;
      break;
  }
  qk::put_h32(r + qorp::kSessWord56, w56);
  qk::put_h32(r + qorp::kSessWord60, w60);
  if (data_len) std::memcpy(r + qorp::kSessData, data, data_len);
  uint32_t done = qorp::kCompleteFinal;
  if (code == qorp::kCmdStartSession && c->state == CCI_ST_VERSION)
    done |= qorp::kCompleteNegotiate;
  qk::put_h32(r + qorp::kRspComplete, final_answer ? done : 0);
  mcp_complete_response(c);
  // Must come before run_held_setup. After a non-final answer the state is still CCI_ST_AUTH, and
  // with the flag left on, the parked command would be parked again instead of refused.
  if (code == qorp::kCmdAuthenticate) c->auth_waiting = false;
  if (error) {
    cci_mark_closing(c);
    return;
  }
  if (!final_answer) {
    if (code == qorp::kCmdAuthenticate) run_held_setup(c);
    return;
  }
  switch (code) {
    case qorp::kCmdMethods:
      c->state = CCI_ST_AUTH;
      break;
    case qorp::kCmdAuthenticate:
      // Versions with a protect step have the policy checked after that step. Older ones cannot
      // agree to protection any more, so they are judged here. An implicit version opens at once,
      // because its start command already brought the session information.
      if (c->version >= qorp::kVersionProtection) {
        c->state = CCI_ST_PROTECT;
      } else if (policy_refuses(c)) {
        policy_close(c);
      } else {
        c->state = c->version == qorp::kVersionImplicit ? CCI_ST_OPEN : CCI_ST_INFO;
      }
      break;
    case qorp::kCmdProtect:
      if (policy_refuses(c)) policy_close(c);
      break;
    default:
      break;
  }
  // Last on purpose: the parked command may close the connection, so c is not used after this
  // call.
  if (code == qorp::kCmdAuthenticate) run_held_setup(c);
}
