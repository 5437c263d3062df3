// What the program class reads from a client's selection and definition:
//  - match sets: a selection over ProgramName (and Filter, Variety, NodeIDs) of one of eight
//    forms names one program that the class defines implicitly;
//  - definitions: the checks of a define request's attribute values.
//
//   ProgramPatterns patterns;                       // compiles the eight forms (throws)
//   MatchSetKind k = patterns.classify("ProgramName == 'sleep'", &name, &filter, &failure);
//   std::string n = implicitProgramName("sleep", "");   // "ProgramName == 'sleep'"
//
// Thread-safe once built (the compiled forms are only read).
#pragma once

#include <cstdint>
#include <string>

#include "platform/cu/cu_expr.h"
#include "platform/rmf/core/rm_types.h"

namespace hr_program {

enum MatchSetKind {
  kMatchNone = 0,        // not a form the class answers: the framework's own handling
  kMatchName = 1,        // a program name alone (filter "")
  kMatchNameFilter = 2,  // a program name and a non-empty filter
  kMatchFailed = -1,     // an expression call failed (see the failure)
};

// A failing expression call: its name ("cu_same_expr", "cu_probe_expr") and result.
struct MatchFailure {
  const char* call = nullptr;
  int result = 0;
};

// The match-set name callback: accepts ProgramName, Filter, Variety and NodeIDs, each once,
// adding bit (1 << attribute id) to the uint32_t that data points to.
int programMatchValidate(void* data, char* name, unsigned length, unsigned parent,
                         cu_validate_data_t* out);

class ProgramPatterns {
 public:
  // Throws talm_base::CErrorException with the compiler's error when a form does not compile.
  ProgramPatterns();
  ~ProgramPatterns();
  ProgramPatterns(const ProgramPatterns&) = delete;
  ProgramPatterns& operator=(const ProgramPatterns&) = delete;

  // Reads a selection (null or one that does not compile: kMatchNone). For kMatchName and
  // kMatchNameFilter, *programName and *filter are the constants the selection compares with.
  MatchSetKind classify(const char* selection, std::string* programName, std::string* filter,
                        MatchFailure* failure) const;

 private:
  cu_expr_t* patterns_[8] = {};
  uint32_t masks_[8] = {};
};

// "ProgramName == '<name>'", followed by " && Filter == '<filter>'" when the filter is not empty.
std::string implicitProgramName(const std::string& programName, const std::string& filter);

// The outcome of checking a define request.
struct DefineCheck {
  uint32_t errorId = 0;  // 0: the request passes
  bool common = false;   // errorId is a framework common error (no message of ours)
  int message = 0;       // the host manager's message number
  int attrId = -1;       // the attribute the message names, or -1
  // Of a request that passes (pointers into the request's values):
  const char* programName = nullptr;
  const char* filter = nullptr;  // null when not given
  bool nodeIdsGiven = false;
};
// Checks the values in order (id, repeat, type, not allowed at definition, NodeIDs = exactly
// {nodeId}), then the required attributes.
DefineCheck checkDefine(const talm_rmf::rm_attribute_value* attrs, unsigned count, uint64_t nodeId);

}  // namespace hr_program
