// The requests of qord, run on the callback threads: each is decoded, handed to the control
// point it targets with a response object, and the response encoded when it ends.
#include <cstring>
#include <exception>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/rmf/core/rm_link.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

using rmp::ErrorRec;

namespace {

ErrorRec rec_of(const cu_error_t* e);

// Holds the encoded form of the errors that answer entries point to. The entries carry bare
// pointers into v, so a Recs must live until the rsp_ encoder that reads them has returned; the
// senders below keep it as a local up to their send.
struct Recs {
  std::vector<ErrorRec> v;
  // The room is reserved up front so that push_back never moves the records while at most n + 1
  // are added. With more, v would grow and the pointers add() handed out before would dangle, so n
  // has to cover the number of entries.
  explicit Recs(size_t n) { v.reserve(n + 1); }
  const ErrorRec* add(const cu_error_t* e) {
    // A null error gives a null pointer, the form in which an entry says that it succeeded.
    if (e == nullptr) return nullptr;
    v.push_back(rec_of(e));
    return &v.back();
  }
};

// Turns an error package into the record sent to qord. The package is read at once, so it must not
// be null; Recs::add tests that before it calls. An optional text gets its has_ flag only when the
// package carries it, which keeps an absent text apart from an empty one.
ErrorRec rec_of(const cu_error_t* e) {
  ErrorRec r;
  r.code = uint32_t(e->cu_error_id);
  if (e->cu_qerb_id) r.has_ffdc = true, r.ffdc = e->cu_qerb_id;
  if (e->cu_msg_cat) r.has_catalog = true, r.catalog = e->cu_msg_cat;
  if (e->cu_msg_default) r.has_default = true, r.default_text = e->cu_msg_default;
  r.set = uint32_t(e->cu_msg_set);
  r.msg = uint32_t(e->cu_msg_num);
  // Arguments past rmp::kMaxErrArgs are dropped, so a package with a larger count still gives a
  // record within the limit.
  for (uint32_t i = 0; i < e->cu_arg_cnt && i < rmp::kMaxErrArgs; ++i) {
    const cu_error_arg_t& a = e->cu_args[i];
    rmp::ErrArg x;
    x.type = uint32_t(a.cu_arg_type);
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
        // Widened through int64_t so that the sign survives: an int of -1 becomes
        // 0xFFFFFFFFFFFFFFFF, not 0x00000000FFFFFFFF.
        x.value = uint64_t(int64_t(a.cu_arg_value.cu_arg_int));
        break;
      case CU_ERROR_ARG_LONG:
        x.value = uint64_t(int64_t(a.cu_arg_value.cu_arg_long));
        break;
      case CU_ERROR_ARG_LONG_LONG:
        x.value = uint64_t(a.cu_arg_value.cu_arg_long_long);
        break;
      case CU_ERROR_ARG_DOUBLE:
        // The bit pattern travels, not a converted number: 1.0 goes as 0x3FF0000000000000. A cast
        // to uint64_t would lose the fraction.
        std::memcpy(&x.value, &a.cu_arg_value.cu_arg_double, 8);
        break;
      case CU_ERROR_ARG_CHAR_STR:
        x.text = a.cu_arg_value.cu_arg_char_str ? a.cu_arg_value.cu_arg_char_str : "";
        break;
      default:
        // The argument still goes out, as a string without text, so those after it keep their
        // positions.
        x.type = CU_ERROR_ARG_CHAR_STR;  // a pointer means nothing to another process
        break;
    }
    r.args.push_back(std::move(x));
  }
  return r;
}

// Packages one of the framework's common errors. The caller owns the result and releases it with
// cu_rel_error_1. The function name and line packed into it are those given here, whichever step
// of the dispatch asked for the error.
cu_error_t* common(uint32_t id) {
  cu_error_t* e = nullptr;
  RMPkgCommonError(id, nullptr, "RMLink::runRequest", __LINE__, __FILE__, &e);
  return e;
}

// Reads the request's data block as structured data. The block comes without the 8-byte slot that
// the protocol value calls expect, so one is built here: a zero word, then the block's length, so
// 40 bytes give {0, 40}. Null is returned when there is no block, when it is shorter than 8 bytes,
// or when the check or the parse fails. The caller owns the result, which is why callers put it in
// an SdHolder.
qk_structured_data_t* options_of(const rmp::Request& req) {
  std::span<const uint8_t> blk;
  if (!req.data_block(blk) || blk.size() < 8) return nullptr;
  uint8_t slot[8];
  qk::put_h32(slot, 0);
  qk::put_h32(slot + 4, uint32_t(blk.size()));
  // The check comes before the parse, so that bytes which do not form a valid value are turned
  // away before anything is built from them.
  if (qk_pmsg_check_protocol_value_1(QK_SD_PTR, slot, blk.data(), uint32_t(blk.size())) != 0)
    return nullptr;
  qk_value_t v{};
  if (qk_pmsg_parse_protocol_value_1(QK_SD_PTR, slot, blk.data(), uint32_t(blk.size()), &v) != 0)
    return nullptr;
  return v.ptr_sd;
}

// Frees the parsed structured data when the case is left, by return or by exception. An operation
// that completes later on another thread must therefore not keep the pointer it was given.
struct SdHolder {
  qk_structured_data_t* sd = nullptr;
  ~SdHolder() {
    qk_value_t v;
    v.ptr_sd = sd;
    cu_free_value_1(QK_SD_PTR, &v);
  }
};

// The values of a request in two forms: raw owns them, and av is the array the control points
// take. Each av element is a shallow copy that shares its pointers with raw, so the destructor
// frees through raw alone; freeing av as well would free the same memory twice.
struct Values {
  std::vector<rmp::Request::Value> raw;
  std::vector<rm_attribute_value> av;
  ~Values() {
    for (auto& x : raw) cu_free_value_1(x.type, &x.value);
  }
  bool read(const rmp::Request& req, size_t count_off, size_t first) {
    // When the request's values cannot be read, av stays empty, and whatever raw took up by then
    // is still freed by the destructor.
    if (!req.values(count_off, first, raw)) return false;
    for (auto& x : raw) av.push_back({int32_t(x.id), x.type, x.value});
    return true;
  }
};

std::vector<int> ints(const std::vector<uint32_t>& ids) {
  return std::vector<int>(ids.begin(), ids.end());
}

// Keeps a response alive across the operation call and releases it afterwards. From its making
// on, the response answers the request. Left by an exception (the control point's operation
// threw), it ends an answer the operation had not ended without sending it, and marks the
// request for the dispatch's error answer; the entries added before are dropped.
template <class R>
struct Held {
  R* r;
  RMLink::Answer* answer;
  int exceptions;
  // The number of exceptions in flight is noted at the start, so the destructor can tell an
  // exception thrown during the operation from one that was already under way. Setting handed
  // before the operation runs tells runRequest that the response now answers the request.
  Held(R* x, RMLink::Answer& a) : r(x), answer(&a), exceptions(std::uncaught_exceptions()) {
    a.handed = true;
  }
  ~Held() {
    // If the operation ended its answer and threw afterwards, unanswered stays false and no second
    // answer is sent. The abandon must come before the release, since r may be gone once the
    // reference is given up.
    if (std::uncaught_exceptions() > exceptions && r->abandon()) answer->unanswered = true;
    r->release();
  }
};

}  // namespace

// Rebuilds a message of one command around the job's stored bytes, so that the usual Request
// decoding can be used. The locale span and the record pointer refer into j, and req refers into
// cm, so both must stay unchanged until the dispatch has returned.
void RMLink::runRequest(Job& j) {
  rmp::CommandMessage cm;
  cm.trk_index = j.trk;
  cm.locale =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(j.locale.data()), j.locale.size());
  cm.cmds.push_back(
      rmp::CommandRecord{j.cmd_index, j.code, j.record.data(), uint32_t(j.record.size())});
  if (j.has_target) cm.targets.push_back(j.target);
  rmp::Request req(cm, cm.cmds[0], j.has_target ? &cm.targets[0] : nullptr);
  // Every request taken is answered: an exception that leaves the dispatch before a response or
  // an answer of the dispatch took the request, or that left a response's answer unended,
  // answers it with the exception's error (the class's own package for a CErrorException). The
  // manager goes on with its next request.
  Answer ans;
  try {
    dispatchRequest(j, req, ans);
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    traceFailure(j.code, e);
    // The error is sent when nobody took the request, or when a response took it but was abandoned
    // unended. In the remaining case, handed and not unanswered, an answer went out or is still to
    // come from the response, and a second one would answer the same request twice.
    if (!ans.handed || ans.unanswered) send(j.gen, Handler::refuse(req, rec_of(e)));
    cu_rel_error_1(e);
  }
}

// Accepts a null error, which is traced as error 0x0 with an empty text.
void RMLink::traceFailure(uint16_t code, const cu_error_t* e) {
  tr_record_printf_1("_RMF", "request 0x%04x failed: error 0x%x %s\n", code,
                     e ? unsigned(e->cu_error_id) : 0u,
                     e && e->cu_msg_default ? e->cu_msg_default : "");
}

// Carries out one request. Binding classes comes first because it needs no target. For the rest
// the class is looked up, a target resource is reserved, and a request for another node is turned
// away before the switch on the command. Answers leave in two ways: through answer() for what the
// dispatch completes itself, or through the sender of a response object, which the control point
// may end during the call or later.
void RMLink::dispatchRequest(Job& j, const rmp::Request& req, Answer& ans) {
  const uint64_t gen = j.gen;
  // The answers the dispatch sends itself; nothing that can throw follows them.
  auto answer = [&](std::vector<uint8_t> m) {
    // Set before the send, so that an exception out of send does not make runRequest answer again.
    ans.handed = true;
    send(gen, std::move(m));
  };
  auto refuse = [&](uint32_t id) {
    // The package is released before the answer, so that answer() stays the last step and no
    // clean-up is left behind it.
    cu_error_t* e = common(id);
    ErrorRec r = rec_of(e);
    cu_rel_error_1(e);
    answer(Handler::refuse(req, r));
  };
  // Both heads are made now and copied into the senders. A response may end on a thread of the
  // class after this call has returned, when j can no longer be relied on. hd(true) gives the head
  // of the final message, hd(false) that of one with more to follow.
  const rmp::RspHead last = head(j, true), more = head(j, false);
  auto hd = [last, more](bool l) { return l ? last : more; };

  // ---- the manager: bind class control points -----------------------------------------------
  if (j.code == rmp::kCmdBindClass) {
    rmp::Msg r = req.record();
    uint32_t n = 0;
    std::vector<uint16_t> ids;
    // The ids are read only after the count and an array of n 2-byte entries have been found in
    // the record. If either is missing, ids stays empty and the answer has no entries.
    if (r.u32(rmp::kBindClsCount, n) && r.array(rmp::kBindClsIds, n, 2))
      for (uint32_t i = 0; i < n; ++i)
        ids.push_back(qk::get_h16(r.data() + rmp::kBindClsIds + 2 * i));
    // Runs parallel to ids: errs[i] is the outcome for ids[i], null for success. A class that
    // fails records its error and the loop goes on, so one bad id does not stop the others from
    // being bound.
    std::vector<cu_error_t*> errs(ids.size(), nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
      const char* name = rmcp_->getResourceClassName(ids[i]);
      if (name == nullptr) {
        errs[i] = common(RM_ERR_BAD_CLASS);
        continue;
      }
      RMRccp* c = rmcp_->findRccpByName(name);
      if (c == nullptr) {
        // createRCCP takes a writable buffer, so it gets a copy of the name and not the manager's
        // own string.
        std::string nm = name;
        try {
          c = rmcp_->createRCCP(nm.data(), &errs[i]);
        } catch (...) {
          // createRCCP may have stored an error before it threw. That one is released before the
          // slot takes the exception's error, or it would leak.
          cu_rel_error_1(errs[i]);
          errs[i] = RMMapCurrentExceptionToError();
          c = nullptr;
        }
        // A null control point without an error would look like success in the answer, so a
        // general error is put in.
        if (c == nullptr && errs[i] == nullptr) errs[i] = common(RM_ERR_FAILED);
      }
      if (c) {
        int rc = rmcp_->bindRCCP(c);
        if (rc != 0 && errs[i] == nullptr) errs[i] = common(RM_ERR_FAILED);
        // mu_ covers the table entry only. createRCCP and bindRCCP run before it is taken, so the
        // class's code is not called with the link locked.
        std::lock_guard<std::mutex> g(mu_);
        bound_classes_[ids[i]] = c;
      }
    }
    Recs recs(ids.size());
    std::vector<rmp::ClassErr> e;
    for (size_t i = 0; i < ids.size(); ++i) e.push_back({ids[i], recs.add(errs[i])});
    answer(rmp::rsp_bind_class(last, e));
    // Released only after the answer has been encoded and sent from them.
    for (auto* x : errs) cu_rel_error_1(x);
    return;
  }

  // A request without a target is refused like one for an unknown class, so from here on rccp is
  // set.
  RMRccp* rccp = j.has_target ? classOf(j.target.class_id) : nullptr;
  if (rccp == nullptr) {
    refuse(RM_ERR_BAD_CLASS);
    return;
  }
  // Stays null for a request aimed at the class itself; the cases below choose between the class
  // and the resource operation by this pointer. For a resource it comes reserved, and an index
  // that no longer leads to one is answered with RM_ERR_GONE.
  RMRcp* rcp = nullptr;
  if (j.target.kind == rmp::kTgtResource) {
    rcp = reserveRcp(rccp, j.target.rsrc_index);
    if (rcp == nullptr) {
      refuse(RM_ERR_GONE);
      return;
    }
  }
  // Gives the reservation back on each way out of the function, including an exception from the
  // control point.
  struct Unreserve {
    RMRcp* r;
    ~Unreserve() {
      if (r) r->unreserve();
    }
  } unreserve{rcp};

  // A request that another node must carry out is answered "moved" there.
  uint64_t target_node = 0;
  // Maps a command to its class operation and its resource operation, with -1 where there is none.
  // kCmdOnline gives {-1, RM_RSRC_OP_ONLINE}, for example. Commands not listed, such as binding
  // resources, give {-1, -1}; no target node is asked for and they are carried out here.
  auto op_of = [&](uint16_t code) -> std::pair<int, int> {
    switch (code) {
      case rmp::kCmdEnumerate:
        return {RM_CLASS_OP_ENUMERATE, -1};
      case rmp::kCmdEnumerateSel:
        return {RM_CLASS_OP_ENUMERATE_SELECT, -1};
      case rmp::kCmdValidate:
        return {RM_CLASS_OP_VALIDATE_HANDLES, -1};
      case rmp::kCmdRefresh:
        return {RM_CLASS_OP_REFRESH, -1};
      case rmp::kCmdDefine:
        return {RM_CLASS_OP_DEFINE, -1};
      case rmp::kCmdUndefine:
        return {RM_CLASS_OP_UNDEFINE, -1};
      case rmp::kCmdGetPattr:
        return {RM_CLASS_OP_GET_ATTRS, RM_RSRC_OP_GET_ATTRS};
      case rmp::kCmdSetPattr:
        return {RM_CLASS_OP_SET_ATTRS, RM_RSRC_OP_SET_ATTRS};
      case rmp::kCmdInvoke:
        return {RM_CLASS_OP_INVOKE_ACTION, RM_RSRC_OP_INVOKE_ACTION};
      case rmp::kCmdOnline:
        return {-1, RM_RSRC_OP_ONLINE};
      case rmp::kCmdOffline:
        return {-1, RM_RSRC_OP_OFFLINE};
      case rmp::kCmdReset:
        return {-1, RM_RSRC_OP_RESET};
      case rmp::kCmdPattrNotifyOn:
        return {RM_CLASS_OP_ENABLE_NOTIFY, RM_RSRC_OP_ENABLE_NOTIFY};
      case rmp::kCmdPattrNotifyOff:
        return {RM_CLASS_OP_DISABLE_NOTIFY, RM_RSRC_OP_DISABLE_NOTIFY};
      case rmp::kCmdMonitorOn:
        return {RM_CLASS_OP_START_MONITOR, RM_RSRC_OP_START_MONITOR};
      case rmp::kCmdMonitorOff:
        return {RM_CLASS_OP_STOP_MONITOR, RM_RSRC_OP_STOP_MONITOR};
      case rmp::kCmdMatchSetOn:
        return {RM_CLASS_OP_START_MATCH_SET, -1};
      case rmp::kCmdMatchSetOff:
        return {RM_CLASS_OP_STOP_MATCH_SET, -1};
      default:
        return {-1, -1};
    }
  };
  auto ops = op_of(j.code);
  if (rcp && ops.second >= 0)
    target_node = rcp->getTargetNodeId(RMResourceOps(ops.second));
  else if (!rcp && ops.first >= 0)
    target_node = rccp->getTargetNodeId(RMClassOps(ops.first));
  // Zero means that no other node is named. On node 1, an answer of 0 or 1 lets the request go on
  // here, while 3 sends it back as moved, with 3 as the new node.
  if (target_node != 0 && target_node != rmcp_->getNodeId()) {
    ErrorRec r;
    r.code = rmp::kErrMoved;
    std::vector<uint8_t> m = Handler::refuse(req, r);
    // The refusal is encoded first and then patched in place: its flags are replaced and the node
    // is written into the head. The size test keeps both writes inside the message.
    if (m.size() >= rmp::kRspBody) {
      qk::put_h16(m.data() + rmp::kRspFlags, rmp::kRspLast | rmp::kRspMoved);
      qk::put_h64(m.data() + rmp::kRspNewNode, target_node);
    }
    answer(std::move(m));
    return;
  }

  const std::string& loc = j.locale;
  switch (j.code) {
    case rmp::kCmdValidate: {
      std::vector<qk_resource_handle_t> hs;
      req.handles(rmp::kValCount, rmp::kValHandles, rmp::kHandleSize, hs);
      auto* r = new RMValidateResourceHandlesResponse(
          j.code, loc, [this, gen, hd](RMResponse& x, bool l) {
            auto& v = static_cast<RMValidateResourceHandlesResponse&>(x);
            Recs recs(v.entries().size());
            std::vector<rmp::HandleErr> e;
            for (auto& en : v.entries()) e.push_back({en.handle, recs.add(en.error.get())});
            send(gen, rmp::rsp_validate(hd(l), e));
          });
      Held<RMResponse> h(r, ans);
      rccp->validateResourceHandles(r, hs.data(), unsigned(hs.size()));
      return;
    }
    case rmp::kCmdEnumerate:
    case rmp::kCmdEnumerateSel:
    case rmp::kCmdMatchSetOn: {
      auto* r = new RMEnumResourcesResponse(j.code, loc, [this, gen, hd](RMResponse& x, bool l) {
        auto& v = static_cast<RMEnumResourcesResponse&>(x);
        Recs recs(1);
        send(gen, rmp::rsp_handles(hd(l), recs.add(v.error()), v.handles()));
      });
      Held<RMResponse> h(r, ans);
      if (j.code == rmp::kCmdEnumerate || j.code == rmp::kCmdEnumerateSel) {
        // Remains empty for a plain enumeration, so both commands can go through the same memo
        // code.
        std::string selection;
        if (j.code == rmp::kCmdEnumerateSel) {
          std::string_view sel;
          req.text(rmp::kEnumSelText, sel);
          selection = sel;
        }
        if (memoAnswers(j, selection)) {
          tr_record_printf_1("_RMF",
                             "enumeration 0x%04x of class %u answered from the one read with it\n",
                             j.code, unsigned(j.target.class_id));
          const auto& hs = enumMemo_.handles;
          r->addHandles(hs.data(), unsigned(hs.size()));
          r->done();
          return;
        }
        // Dropped before the class is asked, so that an enumeration that fails, throws or ends
        // later does not leave the previous result standing as if it were current.
        if (j.here) enumMemo_.valid = false;
        if (j.code == rmp::kCmdEnumerate) {
          rccp->enumerateResources(r);
        } else {
          std::string s(selection);  // the class may write into its copy
          rccp->enumerateSelectResources(r, s.data());
        }
        // Kept only for an answer that ended here without error (not one a class completes
        // later on a thread of its own).
        if (j.here && j.has_target && r->isDone() && r->error() == nullptr) {
          // r can still be read here because h keeps its reference until the return. valid is set
          // last, once the handles and what identifies them are in place.
          EnumMemo& m = enumMemo_;
          m.gen = j.gen;
          m.code = j.code;
          m.class_id = j.target.class_id;
          m.selection = std::move(selection);
          m.locale = j.locale;
          m.handles = r->handles();
          m.valid = true;
        }
      } else {
        rmp::Msg m = req.record();
        uint32_t a = 0, b = 0, mode = 0;
        m.u32(rmp::kMsId, a);
        m.u32(rmp::kMsId + 4, b);
        m.u32(rmp::kMsMode, mode);
        std::string_view sel;
        req.text(rmp::kMsSelect, sel);
        std::string s(sel);
        // The 64-bit match set id arrives as two 32-bit words, the high one first: a = 1 and b = 2
        // give 0x100000002. A field that cannot be read keeps its 0. s is a writable copy of the
        // selection that lives only for this call.
        rccp->startMonitoringMatchSet(r, s.data(), (uint64_t(a) << 32) | b,
                                      rm_match_set_monitor_opts(mode));
      }
      return;
    }
    case rmp::kCmdMatchSetOff:
    case rmp::kCmdRefresh:
    case rmp::kCmdOnline:
    case rmp::kCmdOffline:
    case rmp::kCmdReset: {
      auto* r = new RMSimpleResponse(j.code, loc, [this, gen, hd](RMResponse& x, bool l) {
        Recs recs(1);
        send(gen, rmp::rsp_simple(hd(l), recs.add(static_cast<RMSimpleResponse&>(x).error())));
      });
      Held<RMResponse> h(r, ans);
      SdHolder opts;
      if (j.code == rmp::kCmdMatchSetOff) {
        rmp::Msg m = req.record();
        uint32_t a = 0, b = 0;
        m.u32(rmp::kMsId, a);
        m.u32(rmp::kMsId + 4, b);
        rccp->stopMonitoringMatchSet(r, (uint64_t(a) << 32) | b);
      } else if (j.code == rmp::kCmdRefresh) {
        rccp->refreshConfig(r);
      } else if (rcp == nullptr) {
        r->respond(nullptr);  // online, offline and reset address resources only
      } else if (j.code == rmp::kCmdOnline) {
        opts.sd = options_of(req);
        rmp::Msg m = req.record();
        uint32_t n = 0;
        std::vector<uint64_t> nodes;
        // Without a readable list of 8-byte node ids, nodes stays empty and the resource is called
        // with a count of 0.
        if (m.u32(rmp::kOnNodeCount, n) && m.array(rmp::kOnNodeIds, n, 8))
          for (uint32_t i = 0; i < n; ++i)
            nodes.push_back(qk::get_h64(m.data() + rmp::kOnNodeIds + 8 * i));
        rcp->online(r, opts.sd, nodes.data(), unsigned(nodes.size()));
      } else if (j.code == rmp::kCmdOffline) {
        opts.sd = options_of(req);
        uint32_t flags = 0;
        req.record().u32(rmp::kOffOptions, flags);
        rcp->offline(r, opts.sd, flags);
      } else {
        opts.sd = options_of(req);
        rcp->reset(r, opts.sd);
      }
      return;
    }
    case rmp::kCmdBindRsrc: {
      rmp::Msg m = req.record();
      uint32_t n = 0;
      std::vector<rmp::BindEntry> e;
      std::vector<cu_error_t*> errs;
      if (m.u32(rmp::kBindRsCountAt, n) && m.array(rmp::kBindRsFirst, n, rmp::kBindRsEntrySize)) {
        for (uint32_t i = 0; i < n; ++i) {
          const uint8_t* p = m.data() + rmp::kBindRsFirst + rmp::kBindRsEntrySize * i;
          qk_resource_handle_t h = rmp::get_handle(p);
          // Handed back unchanged in the answer's entry for this handle.
          uint32_t ref = qk::get_h32(p + rmp::kHandleSize);
          cu_error_t* err = nullptr;
          RMRcp* x = nullptr;
          try {
            x = rccp->bindRCP(&h, &err);
          } catch (...) {
            cu_rel_error_1(err);
            err = RMMapCurrentExceptionToError();
            x = nullptr;
          }
          if (x == nullptr && err == nullptr) err = common(RM_ERR_BAD_HANDLE);
          uint32_t index = 0;
          if (x) {
            std::lock_guard<std::mutex> g(mu_);
            // Index 0 means that the resource has none yet. One bound again keeps its index;
            // otherwise a given-back index is used before a new one is counted out. With 3 as the
            // only free index and nextIndex_ at 8, the next two resources get 3 and 8. It all
            // happens under mu_, so two binds cannot take the same index.
            if (x->index_ == 0) {
              if (!rccp->freeIndices_.empty()) {
                x->index_ = *rccp->freeIndices_.begin();
                rccp->freeIndices_.erase(rccp->freeIndices_.begin());
              } else {
                x->index_ = rccp->nextIndex_++;
              }
            }
            index = x->index_;
            bound_[{rccp->getClassId(), index}] = x;
          }
          // A handle that failed goes out with index 0. The error pointer is filled in after the
          // loop, once the number of records is known and Recs can reserve room for all of them.
          e.push_back({h, uint32_t(rccp->getClassId()), index, ref, nullptr});
          errs.push_back(err);
        }
      }
      Recs recs(errs.size());
      for (size_t i = 0; i < e.size(); ++i) e[i].err = recs.add(errs[i]);
      answer(rmp::rsp_bind_rsrc(last, e));
      for (auto* x : errs) cu_rel_error_1(x);
      return;
    }
    case rmp::kCmdUnbindRsrc: {
      std::vector<uint32_t> idx;
      req.ids(rmp::kUnbindCount, rmp::kUnbindIdx, idx);
      std::vector<rmp::IndexErr> e;
      for (uint32_t i : idx) {
        RMRcp* x = reserveRcp(rccp, i);
        if (x) {
          // What qord set up for the resource ends with the binding.
          std::vector<int> mon, pn;
          {
            // The ids are copied under the lock and the operations called without it: they run the
            // class's code, and mu_ is not recursive, so a path back into the link that takes it
            // would deadlock.
            std::lock_guard<std::mutex> g(mu_);
            auto it = targets_.find(x);
            if (it != targets_.end()) {
              mon.assign(it->second.monitor.begin(), it->second.monitor.end());
              pn.assign(it->second.notify.begin(), it->second.notify.end());
            }
          }
          try {
            if (!mon.empty()) {
              // Made with an empty sender, since qord asked for an unbind and gets no separate
              // answer for these stops. abandon() ends the response in case the operation left it
              // open, and release() gives up this function's reference.
              auto* d = new RMAttributeIdResponse(rmp::kCmdMonitorOff, loc, RMResponse::Sender());
              x->stopMonitoringResourceAttrs(d, mon.data(), unsigned(mon.size()));
              d->abandon();
              d->release();
            }
            if (!pn.empty()) {
              auto* d =
                  new RMAttributeIdResponse(rmp::kCmdPattrNotifyOff, loc, RMResponse::Sender());
              x->disablePersResourceAttrsNotification(d, pn.data(), unsigned(pn.size()));
              d->abandon();
              d->release();
            }
            rccp->unbindRCP(x);
          } catch (const std::exception& ex) {
            tr_record_printf_1("_RMF", "unbind: %s\n", ex.what());
          }
          // Done even when a stop or the unbind threw a standard exception, so that the link does
          // not keep a binding qord has let go of. The reservation is given back after it, because
          // forget still uses x.
          forget(x);
          x->unreserve();
        }
        // qord accepts no error here: an index it holds and we do not is simply gone.
        e.push_back({i, nullptr});
      }
      answer(rmp::rsp_unbind(last, e));
      {
        // qord has let go of these indices: they may be given again, once this answer is
        // ahead of any bind answer that names them. An index still bound (qord unbound one it
        // did not hold) stays its resource's.
        std::lock_guard<std::mutex> g(mu_);
        // An index is given back only if it was once handed out and is not bound now. With
        // nextIndex_ at 8, an index of 9 is ignored; taking it would let it be given out twice,
        // once from the free list and once by the counter.
        for (uint32_t i : idx)
          if (i != 0 && i < rccp->nextIndex_ && !bound_.count({rccp->getClassId(), i}))
            rccp->freeIndices_.insert(i);
      }
      return;
    }
    case rmp::kCmdDefine: {
      // vals and opts own what defineResource is given and are freed when this case returns, even
      // if the response is completed later.
      Values vals;
      vals.read(req, rmp::kDefCount, rmp::kDefValues);
      SdHolder opts;
      opts.sd = options_of(req);
      auto* r = new RMDefineResourceResponse(j.code, loc, [this, gen, hd](RMResponse& x, bool l) {
        auto& v = static_cast<RMDefineResourceResponse&>(x);
        Recs recs(1);
        send(gen, rmp::rsp_define(hd(l), v.handle(), recs.add(v.error())));
      });
      Held<RMResponse> h(r, ans);
      rccp->defineResource(r, opts.sd, vals.av.data(), unsigned(vals.av.size()));
      return;
    }
    case rmp::kCmdUndefine: {
      // Kept by value in the sender, which needs it when the class ends the response without an
      // entry: the answer then names the requested handle and carries no error.
      qk_resource_handle_t hnd{};
      req.record().handle(rmp::kUndefHandle, hnd);
      SdHolder opts;
      opts.sd = options_of(req);
      auto* r =
          new RMUndefineResourcesResponse(j.code, loc, [this, gen, hd, hnd](RMResponse& x, bool l) {
            auto& v = static_cast<RMUndefineResourcesResponse&>(x);
            if (v.entries().empty()) {
              send(gen, rmp::rsp_define(hd(l), hnd, nullptr));
              return;
            }
            for (size_t i = 0; i < v.entries().size(); ++i) {
              Recs recs(1);
              // Each entry goes out as a message of its own, and only the last entry of the final
              // part gets the closing head. Three entries in a final part are sent as more, more,
              // last; in a part that is not final, all three are sent as more.
              bool fin = l && i + 1 == v.entries().size();
              send(gen, rmp::rsp_define(hd(fin), v.entries()[i].handle,
                                        recs.add(v.entries()[i].error.get())));
            }
          });
      Held<RMResponse> h(r, ans);
      rccp->undefineResources(r, opts.sd, &hnd, 1);
      return;
    }
    case rmp::kCmdInvoke: {
      uint32_t action = 0;
      req.record().u32(rmp::kInvActionId, action);
      SdHolder input;
      input.sd = options_of(req);
      auto* r = new RMActionResponse(j.code, loc, [this, gen, hd](RMResponse& x, bool l) {
        auto& v = static_cast<RMActionResponse&>(x);
        Recs recs(v.entries().size());
        std::vector<rmp::ActionResult> e;
        for (auto& en : v.entries()) e.push_back({en.result, recs.add(en.error.get())});
        send(gen, rmp::rsp_action(hd(l), e));
      });
      Held<RMResponse> h(r, ans);
      if (rcp)
        rcp->invokeAction(r, int(action), input.sd);
      else
        rccp->invokeClassAction(r, int(action), input.sd);
      return;
    }
    case rmp::kCmdGetPattr:
    case rmp::kCmdPattrNotifyOn: {
      std::vector<uint32_t> raw;
      req.ids(rmp::kGetCount, rmp::kGetIds, raw);
      std::vector<int> ids = ints(raw);
      bool enable = j.code == rmp::kCmdPattrNotifyOn;
      auto* r = new RMAttributeValueResponse(
          j.code, loc, [this, gen, hd, enable, rccp, rcp, ids](RMResponse& x, bool l) {
            auto& v = static_cast<RMAttributeValueResponse&>(x);
            Recs recs(v.entries().size());
            std::vector<rmp::AttrValue> e;
            std::set<int> failed;
            for (auto& en : v.entries()) {
              e.push_back({uint32_t(en.id), en.type, en.value, recs.add(en.error.get())});
              if (en.error.get()) failed.insert(en.id);
            }
            // With the final part, the attributes that did not fail are recorded as followed,
            // before the answer is sent. For ids 2, 5 and 7 with an error on 5, notify gains 2 and
            // 7.
            if (enable && l) {
              std::lock_guard<std::mutex> g(mu_);
              TargetState& st = stateOf(rccp, rcp);
              for (int id : ids)
                if (!failed.count(id)) st.notify.insert(id);
            }
            send(gen, rmp::rsp_values(hd(l), e));
          });
      Held<RMResponse> h(r, ans);
      std::vector<int> call = ids;
      if (enable) {
        if (rcp)
          rcp->enablePersResourceAttrsNotification(r, call.data(), unsigned(call.size()));
        else
          rccp->enablePersClassAttrsNotification(r, call.data(), unsigned(call.size()));
      } else {
        if (rcp)
          rcp->getAttributeValues(r, call.data(), unsigned(call.size()));
        else
          rccp->getClassAttributeValues(r, call.data(), unsigned(call.size()));
      }
      return;
    }
    case rmp::kCmdSetPattr: {
      Values vals;
      vals.read(req, rmp::kSetCount, rmp::kSetValues);
      auto* r = new RMAttributeIdResponse(j.code, loc, [this, gen, hd](RMResponse& x, bool l) {
        auto& v = static_cast<RMAttributeIdResponse&>(x);
        Recs recs(v.entries().size());
        std::vector<rmp::IdErr> e;
        for (auto& en : v.entries()) e.push_back({uint32_t(en.id), recs.add(en.error.get())});
        send(gen, rmp::rsp_ids(hd(l), e));
      });
      Held<RMResponse> h(r, ans);
      if (rcp)
        rcp->setAttributeValues(r, vals.av.data(), unsigned(vals.av.size()));
      else
        rccp->setClassAttributeValues(r, vals.av.data(), unsigned(vals.av.size()));
      return;
    }
    case rmp::kCmdPattrNotifyOff:
    case rmp::kCmdMonitorOff: {
      std::vector<uint32_t> raw;
      bool mon = j.code == rmp::kCmdMonitorOff;
      if (mon)
        req.ids(rmp::kMonCount, rmp::kMonOffIds, raw);
      else
        req.ids(rmp::kPnCount, rmp::kPnIds, raw);
      std::vector<int> ids = ints(raw);
      // The attributes stop being followed now, whatever the class answers: no value of theirs
      // goes to qord any more.
      {
        std::lock_guard<std::mutex> g(mu_);
        TargetState& st = stateOf(rccp, rcp);
        // shmMu_ is taken inside mu_, here and in finishMonitor. Taking them the other way round
        // elsewhere could deadlock.
        std::lock_guard<std::mutex> s(shmMu_);
        for (int id : ids) {
          if (mon) {
            st.monitor.erase(id);
            auto sl = st.shm.find(id);
            // The slot is freed together with its table entry. A leftover entry would make a later
            // start of monitoring reuse an offset that may by then belong to another attribute.
            if (sl != st.shm.end()) shmFree(sl->second), st.shm.erase(sl);
          } else {
            st.notify.erase(id);
          }
        }
      }
      auto* r = new RMAttributeIdResponse(j.code, loc, [this, gen, hd, mon](RMResponse& x, bool l) {
        auto& v = static_cast<RMAttributeIdResponse&>(x);
        Recs recs(v.entries().size());
        std::vector<rmp::IdErr> e;
        for (auto& en : v.entries()) {
          const cu_error_t* err = en.error.get();
          // qord takes no error of a stop other than "resource gone": the attribute is
          // stopped on our side in any case.
          if (mon && err && uint32_t(err->cu_error_id) != RM_ERR_GONE) err = nullptr;
          e.push_back({uint32_t(en.id), recs.add(err)});
        }
        send(gen, rmp::rsp_ids(hd(l), e));
      });
      Held<RMResponse> h(r, ans);
      if (mon) {
        if (rcp)
          rcp->stopMonitoringResourceAttrs(r, ids.data(), unsigned(ids.size()));
        else
          rccp->stopMonitoringClassAttrs(r, ids.data(), unsigned(ids.size()));
      } else {
        if (rcp)
          rcp->disablePersResourceAttrsNotification(r, ids.data(), unsigned(ids.size()));
        else
          rccp->disablePersClassAttrsNotification(r, ids.data(), unsigned(ids.size()));
      }
      return;
    }
    case rmp::kCmdMonitorOn: {
      rmp::Msg m = req.record();
      uint32_t n = 0;
      std::vector<rm_monitoring_data> data;
      if (m.u32(rmp::kMonCount, n) && m.array(rmp::kMonEntries, n, 8))
        for (uint32_t i = 0; i < n; ++i) {
          const uint8_t* p = m.data() + rmp::kMonEntries + 8 * i;
          // The two words of an entry change places: the second one, read as signed, fills the
          // first member, and the first one fills the second.
          data.push_back({int32_t(qk::get_h32(p + 4)), qk::get_h32(p)});
        }
      // The answer goes out once the operation has returned: only then does the class's monitor
      // hold the attributes it samples, which decides which values live in shared memory.
      struct State {
        std::mutex mu;
        bool in_call = true;
        bool pending = false;
      };
      // Shared between this call and the sender, because the class may end the response on its own
      // thread after this function and its locals are gone.
      auto st = std::make_shared<State>();
      auto* r = new RMAttributeValueResponse(
          j.code, loc, [this, gen, last, st, rccp, rcp](RMResponse& x, bool) {
            {
              std::lock_guard<std::mutex> g(st->mu);
              // An answer that ends during the call is only marked, and sendEnded sends it
              // afterwards. One that ends later finds in_call false and is sent from here. Both
              // sides decide under st->mu, so the answer is neither lost nor sent twice.
              if (st->in_call) {
                st->pending = true;
                return;
              }
            }
            finishMonitor(gen, last, rccp, rcp, static_cast<RMAttributeValueResponse&>(x));
          });
      Held<RMResponse> h(r, ans);
      // An answer the operation ended goes out even when the operation threw afterwards.
      auto sendEnded = [&] {
        bool now;
        {
          std::lock_guard<std::mutex> g(st->mu);
          st->in_call = false;
          now = st->pending;
        }
        // Called after st->mu is released, since finishMonitor takes the link's locks, calls the
        // resource and sends. h still holds r at this point.
        if (now) finishMonitor(gen, last, rccp, rcp, *r);
      };
      try {
        if (rcp)
          rcp->startMonitoringResourceAttrs(r, data.data(), unsigned(data.size()));
        else
          rccp->startMonitoringClassAttrs(r, data.data(), unsigned(data.size()));
      } catch (...) {
        // If the operation had ended its answer, it is sent now, and Held then finds nothing left
        // to abandon. If not, nothing is sent here, and the rethrow leads to the error answer in
        // runRequest.
        sendEnded();
        throw;
      }
      sendEnded();
      return;
    }
    default:
      refuse(RM_ERR_NOT_SUPPORTED);
      return;
  }
}

// Completes the start of monitoring. First rates are asked for without locks; then, under both
// locks, the attributes are recorded as monitored and given their shared memory slots. The answer
// is sent once the locks are dropped, and the first rates follow it as a notification.
void RMLink::finishMonitor(uint64_t gen, const rmp::RspHead& head, RMRccp* rccp, RMRcp* rcp,
                           RMAttributeValueResponse& resp) {
  const auto& en = resp.entries();
  Recs recs(en.size());
  std::vector<rmp::MonitorValue> e;
  // Registrations are looked up by the address of the control point, the resource's for a resource
  // request and the class's otherwise. Either of the two monitors may be null, and being
  // registered with one of them is enough.
  const void* target = rcp ? static_cast<const void*>(rcp) : rccp;
  RMMonitor* mons[2] = {rccp->getMonitor(), rccp->defaultMonitor_};
  // Only Counters and Quantities are read from a segment: qord takes a state's value from the
  // answer and its changes from notifications, whatever a class hands its monitor.
  const std::vector<RMAttrInfo>& rows =
      rcp ? rccp->getAttributeTables().dynRes : rccp->getAttributeTables().dynClass;
  auto counter_or_quantity = [&](int id) {
    // An attribute id is the row number in the table. Negative ids and those past the end are
    // rejected before the row is read.
    if (id < 0 || size_t(id) >= rows.size()) return false;
    uint32_t vt = rows[size_t(id)].variableType;
    return vt == RM_VT_COUNTER || vt == RM_VT_QUANTITY;
  };
  // Counters the resource can give a first rate for at once (asked before the locks: the
  // resource reads its sources for it).
  std::map<int, rm_attribute_value> first;
  if (rcp && shmEnabled_)
    for (const auto& x : en) {
      if (x.error.get() != nullptr || x.id < 0 || size_t(x.id) >= rows.size() ||
          rows[size_t(x.id)].variableType != RM_VT_COUNTER)
        continue;
      rm_attribute_value r{x.id, x.type, {}};
      if (rcp->firstCounterRate(x.id, x.type, &r.rm_value)) first[x.id] = r;
    }
  // Points into the map first, so that map must stay as it is until the notification at the end
  // has been sent.
  std::vector<const rm_attribute_value*> once;
  uint32_t index = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    TargetState& ts = stateOf(rccp, rcp);
    std::lock_guard<std::mutex> s(shmMu_);
    for (const auto& x : en) {
      rmp::MonitorValue mv;
      mv.v = {uint32_t(x.id), x.type, x.value, recs.add(x.error.get())};
      if (x.error.get() == nullptr) {
        ts.monitor.insert(x.id);
        bool sampled = false;
        for (RMMonitor* mo : mons)
          if (mo && mo->isRegistered(target, x.id)) sampled = true;
        // The slot holds the current value before qord learns of it: qord reads it at once and
        // answers its queries with what it read. Without a slot (no segment, segment full, a
        // type that does not fit) the monitor's samples go as notifications.
        if (shmEnabled_ && shm_ && sampled && counter_or_quantity(x.id) && x.type >= QK_INT32 &&
            x.type <= QK_FLOAT64) {
          auto sl = ts.shm.find(x.id);
          // An attribute that is already monitored keeps its slot, so a second start does not use
          // up another. Offset 0 means that no slot was to be had. The entry gets its offset and
          // flag only after the value has been written.
          uint32_t off = sl != ts.shm.end() ? sl->second : shmAlloc();
          if (off && shmWrite(off, x.type, x.value)) {
            ts.shm[x.id] = off;
            mv.shm_offset = off;
            mv.flags = rmp::kMonInShm;
            auto f = first.find(x.id);
            if (f != first.end()) {
              // Promises qord a notification with the first rate, so the flag and the entry in
              // once have to be set together.
              mv.flags |= rmp::kMonNotifyFirst;
              once.push_back(&f->second);
            }
          }
        }
      }
      e.push_back(mv);
    }
    // Read under mu_, the lock under which binding assigns it. It stays 0 for a class target or a
    // resource that has no index, and then no notification is sent, as there is no resource index
    // to name in it.
    if (rcp) index = rcp->index_;
  }
  send(gen, rmp::rsp_monitor(head, e));
  // After the answer, which tells qord to wait for it.
  if (!once.empty() && index != 0)
    sendAttrNotification(gen, rmp::kNtfDattrChanged, rmp::kTgtResource, rccp->getClassId(), index, once);
}

}  // namespace talm_rmf
