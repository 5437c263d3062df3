/*
 * Serves message templates as framework resources, each tied to a subsystem of the class
 * ZOV.AuditLog. That class must exist first: it is looked up by name, and its log resolves
 * subsystem names and keeps track of the templates, while this class keeps the registry rows.
 * Loading and defining both go through the log's addTemplate, which calls back to have the object
 * built for the subsystem it found. A template is never altered after that; it can only be read or
 * removed.
 */
#include "rm/audit/cp/template_cp.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/rmf/core/rm_error.h"
#include "rm/audit/cp/audit_attrs.h"
#include "rm/audit/log/audit_errors.h"

namespace audit_cp {

using namespace talm_rmf;
using audit::auditError;

namespace {

// Releases its error reference at scope end, on exceptions too. It cannot be copied, as a second
// holder would release the same reference again.
struct Err {
  cu_error_t* e = nullptr;
  explicit Err(cu_error_t* x = nullptr) : e(x) {}
  Err(const Err&) = delete;
  Err& operator=(const Err&) = delete;
  ~Err() { cu_rel_error_1(e); }
};

// Returns a pointer into the same text, not a copy, so the result lives only as long as the
// argument. Null comes back as null, and a text of nothing but spaces comes back as the empty
// string at its end.
const char* skipSpaces(const char* s) {
  while (s && std::isspace(static_cast<unsigned char>(*s))) ++s;
  return s;
}

}  // namespace

// =============================================================================================
// AuditLogTemplateRccp
// =============================================================================================

AuditLogTemplateRccp::AuditLogTemplateRccp(const char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  setAttributeTables(templateTables());
  setErrorMaker(&audit_cp::familyError, nullptr);
  RMTree* tree = rmcp->getTree();
  if (tree == nullptr)
    throw RMOperError("AuditLogTemplateRccp", __LINE__, __FILE__, "getTree", ENOENT);
  // The result is null both when no such class is registered and when the one found is of another
  // type; either ends start-up. The subsystems are already loaded at this point, since the other
  // class reads them in its constructor.
  auditLog_ = dynamic_cast<AuditLogRccp*>(rmcp->findRccpByName("ZOV.AuditLog"));
  if (auditLog_ == nullptr)
    throw RMOperError("AuditLogTemplateRccp", __LINE__, __FILE__, "findRccpByName", ENOENT);
  // Declared outside the try block so that the handler can reach the templates made before a
  // failure.
  std::vector<AuditLogTemplateRcp*> built;
  tree->mountTree();
  try {
    classTable_ =
        RMCreateClassTable(tree, "/ZOV/AuditLogTemplate/Class", persClassAttrs, 1, "Variety");
    resTable_ = RMCreateResourceTable(tree, "/ZOV/AuditLogTemplate/Resources", templatePersResAttrs,
                                      kTpResAttrCount, "ResourceHandle", nullptr, 1);
    tree->unmountTree();
    setResourceTable(resTable_);
    unsigned rows = resTable_->select();
    for (unsigned i = 0; i < rows; ++i) {
      qk_value_t h{}, ss{}, id{}, fmtId{}, fmt{}, inserts{}, defs{};
      resTable_->getRowValuesV(i, 7, "ResourceHandle", &h, "Subsystem", &ss, "TemplateId", &id,
                               "FormatMessageId", &fmtId, "FormatMessageText", &fmt, "InsertCount",
                               &inserts, "FieldDefinitions", &defs);
      // Frees the row's pointer values however the loop body is left: at its end, by continue or
      // by an exception. The uint32 columns need no release.
      struct Free {
        qk_value_t *h, *ss, *fmt, *defs;
        ~Free() {
          cu_free_value_1(QK_RSRC_HANDLE_PTR, h);
          cu_free_value_1(QK_CHAR_PTR, ss);
          cu_free_value_1(QK_CHAR_PTR, fmt);
          cu_free_value_1(QK_SD_PTR_ARRAY, defs);
        }
      } release{&h, &ss, &fmt, &defs};
      if (h.ptr_rsrc_handle == nullptr) continue;
      try {
        // The callback reads the row's values by reference, so it has to run inside this call,
        // before release frees them.
        auditLog_->log().addTemplate(ss.ptr_char, id.val_uint32, [&](audit::Subsystem* s) {
          auto* t =
              new AuditLogTemplateRcp(h.ptr_rsrc_handle, this, s, id.val_uint32, fmtId.val_uint32,
                                      skipSpaces(fmt.ptr_char), inserts.val_uint32, defs.ptr_array);
          built.push_back(t);
          return t;
        });
      } catch (const talm_base::CErrorException& e) {
        // A second row of a template id already loaded: the first one serves it.
        const cu_error_t* pkg = e.getError();
        // The message number is compared as well because the same error id also serves for a
        // template id above the maximum. Anything but a duplicate goes on to the outer handler and
        // ends start-up.
        if (pkg->cu_error_id != int(audit::kErrTemplateId) ||
            pkg->cu_msg_num != AUDRM_TEMPLATE_ID_DUP)
          throw;
        audit::traceError("AuditLogTemplateRccp", __LINE__, __FILE__, pkg);
      }
    }
    resTable_->freeSelection();
  } catch (...) {
    // The log belongs to the other class and survives this failure, so it has to forget each
    // template before the object is deleted; otherwise it would keep pointers to dead objects.
    for (AuditLogTemplateRcp* t : built) {
      auditLog_->log().forgetTemplate(t);
      delete t;
    }
    if (resTable_) resTable_->freeSelection();
    // The failure may have come before or after the unmount above. The tables are closed here
    // because the destructor does not run when a constructor throws.
    if (tree->isMounted()) tree->unmountTree();
    setResourceTable(nullptr);
    tree->closeTable(resTable_);
    tree->closeTable(classTable_);
    resTable_ = nullptr;
    classTable_ = nullptr;
    throw;
  }
}

AuditLogTemplateRccp::~AuditLogTemplateRccp() {
  RMTree* tree = getRmcp()->getTree();
  // The base class drops the table before it is closed. The audit log class is only referred to,
  // not owned, and is left alone.
  setResourceTable(nullptr);
  if (tree) {
    tree->closeTable(resTable_);
    tree->closeTable(classTable_);
  }
}

// Holding this class's lock keeps templates from being defined or undefined while they are listed.
void AuditLogTemplateRccp::enumerateResources(RMEnumResourcesResponse* response) {
  lockRccp lock(this);
  RMRccp::enumerateResources(response);
}

void AuditLogTemplateRccp::enumerateSelectResources(RMEnumResourcesResponse* response,
                                                    char* selection) {
  lockRccp lock(this);
  RMRccp::enumerateSelectResources(response, selection);
}

// Neither a refresh nor an election changes anything for templates, so both are simply answered
// with success.
void AuditLogTemplateRccp::refreshConfig(RMSimpleResponse* response) { response->respond(nullptr); }
void AuditLogTemplateRccp::coordinatorElected(RMSimpleResponse* response) {
  response->respond(nullptr);
}

// Checks all attributes first, then adds the template to the log and writes its row last. The lock
// taken is this class's own, not that of the subsystem class, so a subsystem can still disappear
// between the check and addTemplate.
void AuditLogTemplateRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                                          rm_attribute_value* values, unsigned n) {
  lockRccp lock(this);
  uint64_t node = getRmcp()->getNodeId();
  const rm_attribute_value* given[kTpResAttrCount] = {};
  int inserts = 0;
  const char* format = nullptr;
  Err err;
  // The first fault ends the loop. Repeats and wrong data types are ruled out before a value is
  // read, as the union member used below is valid only for the expected type.
  for (unsigned i = 0; i < n && err.e == nullptr; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    if (id < 0 || id >= kTpResAttrCount) {
      err.e = auditError(RM_ERR_BAD_ATTR, AUDRM_BAD_ATTR);
      break;
    }
    const RMPersAttrDef& row = templatePersResAttrs[id];
    if (given[id]) {
      err.e = auditError(RM_ERR_BAD_ATTR, AUDRM_TWICE, row.name);
    } else if (v.rm_data_type != row.dataType) {
      err.e = auditError(RM_ERR_BAD_TYPE, AUDRM_BAD_TYPE, row.name);
    } else if (RMTestBit(AuditLogTemplateInvAttrList, id)) {
      err.e = auditError(RM_ERR_BAD_ATTR, AUDRM_NOT_AT_DEFINE, row.name);
    } else if (id == kTpTemplateId && v.rm_value.val_uint32 > 65535) {
      err.e = auditError(audit::kErrTemplateId, AUDRM_TEMPLATE_ID_MAX, int(v.rm_value.val_uint32));
    } else if (id == kTpSubsystem && !auditLog_->log().findSubsystem(v.rm_value.ptr_char)) {
      const char* name = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
      err.e = auditError(audit::kErrNoSubsystem, AUDRM_NO_SUBSYSTEM, name);
    } else if (id == kTpFormatMessageText) {
      // format points into the caller's text behind its leading spaces. A text of spaces alone
      // ends at the terminator and is refused like a missing one.
      format = skipSpaces(v.rm_value.ptr_char);
      if (format == nullptr || *format == 0)
        err.e = auditError(audit::kErrFormat, AUDRM_NO_FORMAT);
      else if ((inserts = audit::countInserts(format)) < 0)
        err.e = auditError(audit::kErrFormat, AUDRM_BAD_FORMAT);
    } else if (id == kTpNodeIDs) {
      const qk_array_t* a = v.rm_value.ptr_array;
      if (a == nullptr || a->count != 1 || a->elements[0].val_uint64 != node)
        RMPkgCommonError(RM_ERR_BAD_VALUE, nullptr, "defineResource", __LINE__, __FILE__, &err.e);
    }
    given[id] = &v;
  }
  // Template id, subsystem, format message id and field definitions are dereferenced below without
  // a test, so they have to stay in the required list.
  for (int id = 0; id < kTpResAttrCount && err.e == nullptr; ++id)
    if (RMTestBit(AuditLogTemplateReqdAttrList, id) && !given[id])
      err.e = auditError(RM_ERR_REQUIRED, AUDRM_REQUIRED, templatePersResAttrs[id].name);
  if (err.e) {
    audit::traceError("AuditLogTemplateRccp::defineResource", __LINE__, __FILE__, err.e);
    response->respond(nullptr, err.e);
    return;
  }

  uint32_t tid = given[kTpTemplateId]->rm_value.val_uint32;
  qk_resource_handle_t handle{};
  // Set by the callback once the object is complete, so a null in the handler means that there is
  // nothing to take back from the log.
  AuditLogTemplateRcp* made = nullptr;
  qk_value_t nodes{};
  try {
    int rc = makeResourceHandles(0, 1, 1, &handle);
    if (rc != 0)
      throw RMOperError("AuditLogTemplateRccp::defineResource", __LINE__, __FILE__,
                        "makeResourceHandles", rc);
    auditLog_->log().addTemplate(
        given[kTpSubsystem]->rm_value.ptr_char, tid, [&](audit::Subsystem* s) {
          made = new AuditLogTemplateRcp(
              &handle, this, s, tid, given[kTpFormatMessageId]->rm_value.val_uint32, format,
              uint32_t(inserts), given[kTpFieldDefinitions]->rm_value.ptr_array);
          return made;
        });
    std::vector<RMColumn> cols;
    qk_value_t hv{}, iv{};
    hv.ptr_rsrc_handle = &handle;
    iv.val_uint32 = uint32_t(inserts);
    cols.push_back({"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
    cols.push_back({"InsertCount", QK_UINT32, iv});
    // The caller's values are written unchanged, so the row holds the format text with its leading
    // spaces although the object was built without them.
    for (unsigned i = 0; i < n; ++i)
      cols.push_back({templatePersResAttrs[values[i].rm_attribute_id].name, values[i].rm_data_type,
                      values[i].rm_value});
    if (!given[kTpNodeIDs]) {
      nodes.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, node);
      cols.push_back({"NodeIDs", QK_UINT64_ARRAY, nodes});
    }
    resTable_->addRow(cols.data(), unsigned(cols.size()));
    cu_free_value_1(QK_UINT64_ARRAY, &nodes);
  } catch (...) {
    cu_free_value_1(QK_UINT64_ARRAY, &nodes);
    if (made) {
      // Forgotten by the log before it is deleted, so that the log is not left with a pointer to
      // it.
      auditLog_->log().forgetTemplate(made);
      delete made;
    }
    Err mapped(RMMapCurrentExceptionToError());
    audit::traceError("AuditLogTemplateRccp::defineResource", __LINE__, __FILE__, mapped.e);
    response->respond(nullptr, mapped.e);
    return;
  }
  // Answered outside the try block: template and row both exist by now, and the handler that would
  // remove the template no longer applies.
  response->respond(&handle, nullptr);
  int defined = kClassResourceDefined;
  reportDynAttributeValues(&defined, 1, nullptr);
}

void AuditLogTemplateRccp::undefineResources(RMUndefineResourcesResponse* response,
                                             qk_structured_data_t*, qk_resource_handle_t* handles,
                                             unsigned n) {
  lockRccp lock(this);
  size_t room = n > 3 ? n : 16;
  std::vector<qk_resource_handle_t> batch;
  bool removed = false;
  // Each handle gets its own result; an exception is mapped to an error for that handle and the
  // loop goes on with the next.
  for (unsigned i = 0; i < n; ++i) {
    const qk_resource_handle_t* h = &handles[i];
    try {
      auto* t = dynamic_cast<AuditLogTemplateRcp*>(findRcpByHandle(h));
      if (t == nullptr) {
        Err e(auditError(RM_ERR_BAD_HANDLE, AUDRM_BAD_HANDLE));
        response->addResult(h, e.e);
        continue;
      }
      // The log gives the template up before deleteRcp, which comes after the last use of t.
      auditLog_->log().removeTemplate(t);
      resTable_->deleteRows("ResourceHandle == $RH", h);
      response->addResult(h, nullptr);
      t->deleteRcp();
      removed = true;
      if (batch.size() == room) {
        notifyResourcesUndefined(batch.data(), unsigned(batch.size()));
        batch.clear();
      }
      batch.push_back(*h);
    } catch (...) {
      Err e(RMMapCurrentExceptionToError());
      response->addResult(h, e.e);
    }
  }
  response->done();
  // The class report and the remaining notices follow the end of the response, and neither is sent
  // when nothing was removed.
  if (removed) {
    int undefined = kClassResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
  }
  if (!batch.empty()) notifyResourcesUndefined(batch.data(), unsigned(batch.size()));
}

// =============================================================================================
// AuditLogTemplateRcp
// =============================================================================================

AuditLogTemplateRcp::AuditLogTemplateRcp(const qk_resource_handle_t* handle,
                                         AuditLogTemplateRccp* rccp, audit::Subsystem* subsystem,
                                         uint32_t templateId, uint32_t formatMessageId,
                                         const char* formatText, uint32_t insertCount,
                                         const qk_array_t* fieldDefinitions)
    : RMRcp(handle, rccp, 1),
      audit::Template(subsystem, templateId, formatMessageId, formatText, insertCount,
                      fieldDefinitions) {}

AuditLogTemplateRcp::~AuditLogTemplateRcp() = default;

void AuditLogTemplateRcp::getAttributeValues(RMAttributeValueResponse* response, int* ids,
                                             unsigned n) {
  // Repeated ids are read from the registry once but answered each time, in the order asked:
  // wanted supplies the sorted columns, asked the order of the answer. Ids out of range are
  // answered at once with an error and do not spoil the rest.
  std::vector<int> asked;
  std::set<int> wanted;
  for (unsigned i = 0; i < n; ++i) {
    if (ids[i] < 0 || ids[i] >= kTpResAttrCount) {
      Err e(auditError(RM_ERR_BAD_ATTR, AUDRM_BAD_ATTR));
      response->addError(ids[i], e.e);
      continue;
    }
    asked.push_back(ids[i]);
    wanted.insert(ids[i]);
  }
  if (!wanted.empty()) {
    std::vector<int> colIds(wanted.begin(), wanted.end());
    std::vector<RMColumn> cols;
    for (int id : colIds)
      cols.push_back({templatePersResAttrs[id].name, templatePersResAttrs[id].dataType, {}});
    try {
      getRccp()->getResourceTable()->getValuesByKey(getResourceHandle(), cols.data(),
                                                    unsigned(cols.size()));
      // colIds and cols run in parallel, so the position found in one is valid in the other. defs
      // stays null when the field definitions were not asked for, and the translation is skipped.
      auto fd = std::find(colIds.begin(), colIds.end(), int(kTpFieldDefinitions));
      qk_array_t* defs =
          fd == colIds.end() ? nullptr : cols[size_t(fd - colIds.begin())].value.ptr_array;
      if (defs && defs->element_type == QK_SD_PTR) {
        // Display names and descriptions in the client's language, the stored texts as the
        // defaults.
        auto* owner = static_cast<AuditLogTemplateRccp*>(getRccp())->auditLog();
        std::string language = clientLanguage(response);
        uint32_t index = owner->log().getLangIndex(language.c_str());
        for (uint32_t k = 0; k < defs->count; ++k) {
          qk_structured_data_t* d = defs->elements[k].ptr_sd;
          // Elements up to index 5 are read below, so a shorter definition is left as it was
          // stored.
          if (d == nullptr || d->count < 6) continue;
          // Each text sits directly behind its message id: the text at 3 has its id at 2, the text
          // at 5 has its id at 4. A pair with other data types is left untouched.
          for (int text : {3, 5}) {
            qk_sd_element_t& e = d->elements[text];
            if (e.data_type != QK_CHAR_PTR || d->elements[text - 1].data_type != QK_UINT32)
              continue;
            std::string t = subsystem()->getMessage(index, language.c_str(),
                                                    d->elements[text - 1].value.val_uint32,
                                                    e.value.ptr_char ? e.value.ptr_char : "");
            // The old text was the default passed to getMessage, so it is freed only after the
            // result is in t. The replacement comes from strdup and is released with the whole
            // column at the end.
            std::free(e.value.ptr_char);
            e.value.ptr_char = strdup(t.c_str());
          }
        }
      }
      for (int id : asked) {
        size_t k = size_t(std::find(colIds.begin(), colIds.end(), id) - colIds.begin());
        rm_attribute_value v{id, templatePersResAttrs[id].dataType, cols[k].value};
        response->addValues(&v, 1);
      }
    } catch (...) {
      Err e(RMMapCurrentExceptionToError());
      for (int id : asked) response->addError(id, e.e);
    }
    // Runs after success and failure alike, and frees by each column's type, including the texts
    // replaced above.
    for (auto& c : cols) cu_free_value_1(c.type, &c.value);
  }
  response->done();
}

void AuditLogTemplateRcp::setAttributeValues(RMAttributeIdResponse* response,
                                             rm_attribute_value* values, unsigned n) {
  // A template cannot change: every attribute is read-only, each time it is named.
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    // The range is tested first because the read-only error looks up the attribute's name by its
    // id.
    Err e(id < 0 || id >= kTpResAttrCount
              ? auditError(RM_ERR_BAD_ATTR, AUDRM_BAD_ATTR)
              : auditError(RM_ERR_READ_ONLY, AUDRM_READ_ONLY, templatePersResAttrs[id].name));
    response->addResult(id, e.e);
  }
  response->done();
}

}  // namespace audit_cp
