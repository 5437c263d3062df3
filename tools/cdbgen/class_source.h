// The readable class source of one resource manager and its translation into class-definition
// files (one ".cdef" per class, layout qord/cdb/cdb_layout.h) and class id map lines.
//
// Source syntax (one statement per line, a line ending in "\" goes on with the next; "#"
// starts a comment; words are separated by blanks;
// a word may be "key=value"; texts with blanks go in double quotes with \" and \\ escapes):
//
//   manager <name> catalog=<file> set=<n> keys=<first>-<last>
//   class <name> id=<n> props=<flag>,... [locator=<attribute>] [desc=<msg>] [display=<msg>]
//   sd <name>                      # a structured-data definition of the current class
//     <element> <type> [display=<msg>] [desc=<msg>] [vv=<list>]
//   end
//   vv <name> <base type>          # a valid-value list of the current class
//     <low> [<high>] [label=<msg>]
//   end
//   pattr class|resource <id> <name> <type> [sd=<def>] [default=<value>] [rm=<word>]
//         [props=<flag>,...] [var=<mask>|<a>-<b>,...] [vv=<list>] [desc=] [display=]
//         [group=] [groupid=]
//   dattr class|resource <id> <name> <type> counter|quantity|state|quantum [sd=] [word=<n>]
//         [props=] [var=] [vv=] [init=] [min=] [max=] [event=<text>] [rearm=<text>]
//         [exprdesc=] [rearmdesc=] [desc=] [display=] [group=] [groupid=]
//   action class|resource <id> <name> [in=<def>] [out=<def>] [word=<n>] [props=] [var=]
//         [timeout=] [permissions=] [desc=] [display=] [confirm=]
//   error <name> [sd=<def>] [var=]
//   args define|undefine|online|offline|reset <def>
//   varclass <name> observe=<s> report=<s> [compat=<name>] members=<attr>,...
//                                  # members: resource dynamic attributes, "class:<name>" for
//                                  # class dynamic attributes
//
// Ids are the rows' positions and are checked. `rm=` takes the property word of the manager's
// own attribute tables and maps it onto the database's bits (0x01 public, 0x02 selectable,
// 0x04 required at define, 0x08 optional at define, 0x10 not allowed at define, 0x20 read-only);
// `word=` is the constant word of dynamic and action rows (1: public). `var=` takes a variety
// mask (bit v: variety v) or ranges. Types are written as the data type names (QK_UINT32 or
// uint32, ..._ARRAY); values are numbers, texts, or {a,b,...} for arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"

namespace cdbgen {

struct Value {
  bool present = false;
  qk_data_type_t type = QK_UNKNOWN;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;               // texts
  std::vector<uint8_t> bytes;  // binary
  std::vector<Value> elems;    // arrays
};

struct Varieties {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

struct VvEntry {
  Value low;
  Value high;
  uint16_t label = 0;
};
struct VvList {
  std::string name;
  qk_data_type_t base = QK_UNKNOWN;
  std::vector<VvEntry> entries;
};

struct SdElement {
  std::string name;
  qk_data_type_t type = QK_UNKNOWN;
  uint16_t display = 0;
  uint16_t desc = 0;
  std::string vv;
};
struct SdDef {
  std::string name;
  std::vector<SdElement> elements;
};

struct PAttr {
  uint32_t id = 0;
  std::string name;
  qk_data_type_t type = QK_UNKNOWN;
  std::string sd;
  Value def;
  uint32_t props = 0;
  Varieties var;
  std::string vv;
  uint16_t desc = 0, display = 0, group = 0, group_id = 0;
};

struct DAttr {
  uint32_t id = 0;
  std::string name;
  qk_data_type_t type = QK_UNKNOWN;
  uint32_t var_type = 0;
  std::string sd;
  uint32_t props = 0;
  Varieties var;
  std::string vv;
  Value init, min, max;
  std::string event, rearm;
  uint16_t expr_desc = 0, rearm_desc = 0;
  uint16_t desc = 0, display = 0, group = 0, group_id = 0;
};

struct Action {
  uint32_t id = 0;
  std::string name;
  std::string in, out;
  uint32_t props = 0;
  Varieties var;
  uint16_t timeout = 0;
  uint32_t permissions = 0;
  uint16_t desc = 0, display = 0, confirm = 0;
};

struct ErrDef {
  std::string name;
  std::string sd;
  Varieties var;
};

struct VarClass {
  std::string name;
  std::string compat;
  uint16_t observe = 0;
  uint16_t report = 0;
  std::vector<uint32_t>
      members;  // position | cdb::kVcMemberClassAttr for a class dynamic attribute
};

struct ClassDef {
  std::string name;
  uint16_t id = 0;
  uint32_t props = 0;
  uint16_t desc = 0, display = 0;
  std::string locator;           // attribute name, "" none
  std::vector<PAttr> pattrs[2];  // [0] class, [1] resource
  std::vector<DAttr> dattrs[2];
  std::vector<Action> actions[2];
  std::vector<ErrDef> errors;
  std::string args[5];  // define, undefine, online, offline, reset
  std::vector<SdDef> sds;
  std::vector<VvList> vvs;
  std::vector<VarClass> varclasses;
  int line = 0;
};

struct Manager {
  std::string name;
  std::string catalog;
  uint16_t set = 0;
  uint16_t first_key = 0, last_key = 0;
};

struct Source {
  Manager mgr;
  std::vector<ClassDef> classes;
};

// Parses one manager's source. Returns true, or false with "file:line: reason" in *err.
bool parse_source(const std::string& text, const std::string& file, Source* out, std::string* err);

// The class-definition file of one class of the source: header, section table (class, manager,
// variable classes, map), sections, input checksum.
std::vector<uint8_t> build_cdef(const Source& src, const ClassDef& cls);

// The class id map lines of the source: "<class name> <id>\n" per class.
std::string id_map_lines(const Source& src);

// Data type by name ("QK_UINT32", "uint32", "char_ptr_array", ...); false when unknown.
bool type_by_name(const std::string& name, qk_data_type_t* out);

}  // namespace cdbgen
