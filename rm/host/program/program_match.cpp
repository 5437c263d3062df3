#include "rm/host/program/program_match.h"

#include <cstdlib>
#include <cstring>

#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/host/program/program_attrs.h"

namespace hr_program {

namespace {

const int matchAttrIds[] = {kProgramName, kFilter, kVariety, kNodeIDs};

struct Pattern {
  uint32_t mask;
  const char* text;
};
const Pattern Patterns[8] = {
    {0x10, "ProgramName == \" \""},
    {0x30, "ProgramName == \" \" && Filter == \" \""},
    {0x18, "(NodeIDs |< {1}) && (ProgramName == \" \")"},
    {0x38, "(NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {0x14, "(Variety |< {1}) && (ProgramName == \" \")"},
    {0x34, "(Variety |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {0x1c, "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \")"},
    {0x3c, "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
};

// The one non-empty string a probe must give; false otherwise.
bool oneString(const cu_probe_result_t* p, std::string* out) {
  if (p->complement != 0 || p->data_type != QK_CHAR_PTR_ARRAY || p->count != 1) return false;
  const char* s = p->values[0].ptr_char;
  if (!s || !*s) return false;
  *out = s;
  return true;
}

struct ProbeFree {
  cu_probe_result_t* p = nullptr;
  ~ProbeFree() { free(p); }
};

}  // namespace

int programMatchValidate(void* data, char* name, unsigned, unsigned parent,
                         cu_validate_data_t* out) {
  if (parent != CU_EXPR_NO_PARENT) return -1;
  auto* mask = static_cast<uint32_t*>(data);
  for (int id : matchAttrIds) {
    if (strcmp(name, persResAttrs[id].name) != 0) continue;
    if (*mask & (1u << id)) return -1;
    *mask |= 1u << id;
    out->data_type = persResAttrs[id].dataType;
    out->id = uint32_t(id);
    return 0;
  }
  return -1;
}

ProgramPatterns::ProgramPatterns() {
  for (int i = 0; i < 8; i++) {
    uint32_t mask = 0;
    if (cu_comp_expr_1(Patterns[i].text, CU_EXPR_KIND_FILTER, programMatchValidate, &mask,
                       &patterns_[i]) != 0) {
      cu_error_t* err = nullptr;
      cu_get_error_1(&err);
      for (auto*& p : patterns_) cu_free_expr_1(p), p = nullptr;
      throw talm_base::CErrorException("ProgramRccp::ProgramRccp", __LINE__, __FILE__, err,
                                       talm_base::CErrorException::Adopt{});
    }
    masks_[i] = Patterns[i].mask;
  }
}

ProgramPatterns::~ProgramPatterns() {
  for (auto* p : patterns_) cu_free_expr_1(p);
}

MatchSetKind ProgramPatterns::classify(const char* selection, std::string* programName,
                                       std::string* filter, MatchFailure* failure) const {
  if (!selection) return kMatchNone;
  uint32_t mask = 0;
  cu_expr_t* compiled = nullptr;
  if (cu_comp_expr_1(selection, CU_EXPR_KIND_FILTER, programMatchValidate, &mask, &compiled) != 0)
    return kMatchNone;
  struct ExprFree {
    cu_expr_t* e;
    ~ExprFree() { cu_free_expr_1(e); }
  } exprFree{compiled};

  MatchSetKind kind = kMatchNone;
  std::string name, filt;
  for (int i = 0; i < 8 && kind == kMatchNone; i++) {
    if (masks_[i] != mask) continue;
    int same = 0;
    int r = cu_same_expr_1(compiled, patterns_[i], 0, &same);
    if (r != 0) {
      *failure = {"cu_same_expr", r};
      return kMatchFailed;
    }
    if (same != 1) continue;
    if (mask & (1u << kFilter)) {
      ProbeFree probe;
      r = cu_probe_expr_1(compiled, CU_PROBE_VALUES, kFilter, &probe.p);
      if (r != 0) {
        *failure = {"cu_probe_expr", r};
        return kMatchFailed;
      }
      kind = oneString(probe.p, &filt) ? kMatchNameFilter : kMatchNone;
    } else {
      kind = kMatchName;
      filt.clear();
    }
    if (kind != kMatchNone) {
      ProbeFree probe;
      r = cu_probe_expr_1(compiled, CU_PROBE_VALUES, kProgramName, &probe.p);
      if (r != 0) {
        *failure = {"cu_probe_expr", r};
        return kMatchFailed;
      }
      if (!oneString(probe.p, &name)) kind = kMatchNone;
    }
  }
  if (kind != kMatchNone) {
    *programName = name;
    *filter = filt;
  }
  return kind;
}

std::string implicitProgramName(const std::string& programName, const std::string& filter) {
  std::string n = "ProgramName == '" + programName + "'";
  if (!filter.empty()) n += " && Filter == '" + filter + "'";
  return n;
}

DefineCheck checkDefine(const talm_rmf::rm_attribute_value* attrs, unsigned count,
                        uint64_t nodeId) {
  DefineCheck c;
  uint32_t present = 0;
  auto fail = [&c](uint32_t id, int msg, int attr) {
    c.errorId = id;
    c.message = msg;
    c.attrId = attr;
    return c;
  };
  for (unsigned i = 0; i < count; i++) {
    const talm_rmf::rm_attribute_value& v = attrs[i];
    int id = v.rm_attribute_id;
    if (id < 0 || id >= kPersResCount)
      return fail(talm_rmf::RM_ERR_BAD_ATTR, hr_msg::kBadAttrId, -1);
    if (present & (1u << id)) return fail(talm_rmf::RM_ERR_BAD_ATTR, hr_msg::kTwice, id);
    if (v.rm_data_type != persResAttrs[id].dataType)
      return fail(talm_rmf::RM_ERR_BAD_TYPE, hr_msg::kWrongType, id);
    if (ProgramInvAttrList & (1u << id))
      return fail(talm_rmf::RM_ERR_BAD_ATTR, hr_msg::kNotAtDefine, id);
    if (id == kNodeIDs) {
      const qk_array_t* a = v.rm_value.ptr_array;
      if (!a || a->count != 1 || a->elements[0].val_uint64 != nodeId) {
        c.errorId = talm_rmf::RM_ERR_BAD_VALUE;
        c.common = true;
        return c;
      }
      c.nodeIdsGiven = true;
    }
    if (id == kProgramName) c.programName = v.rm_value.ptr_char;
    if (id == kFilter) c.filter = v.rm_value.ptr_char;
    present |= 1u << id;
  }
  for (int id = 0; id < kPersResCount; id++)
    if ((ProgramReqdAttrList & (1u << id)) && !(present & (1u << id)))
      return fail(talm_rmf::RM_ERR_REQUIRED, hr_msg::kRequired, id);
  // A null ProgramName text cannot name a program.
  if (!c.programName) return fail(talm_rmf::RM_ERR_BAD_TYPE, hr_msg::kWrongType, kProgramName);
  return c;
}

}  // namespace hr_program
