// Access control of qord: the access-control file (/var/qk/cfg/qkqor.acls, else the shipped
// /usr/sbin/talm/cfg/qkqor.acls, else built-in rules) read into per-class access lists, and the
// check of a tracking block's commands against them.
//
// File syntax: stanza lines (a class name, OTHER or DEFAULT as the first word, in column 1) and
// entry lines (starting with a blank or tab): identity, object type (C, R or *) and permission
// letters (q l e v d c s o a, r = qlev, w = dcso). Identities: a name, or unix:/host:/none: and
// a name; "*" every authenticated client; a name without "@" a host; LOCALHOST (alone or after
// "@") this node.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ctb;

// Permission bits.
enum : uint32_t {
  ACL_Q = 0x1,
  ACL_L = 0x2,
  ACL_E = 0x4,
  ACL_V = 0x8,
  ACL_D = 0x10,
  ACL_C = 0x20,
  ACL_S = 0x40,
  ACL_O = 0x80,
  ACL_A = 0x100,
  ACL_R = 0xF,
  ACL_W = 0xF0,
};
enum : uint8_t { ACL_OT_CLASS = 1, ACL_OT_RSRC = 2, ACL_OT_BOTH = 3 };
enum : uint8_t { ACL_UT_NETWORK = 1, ACL_UT_MAPPED = 2 };
enum : uint16_t { ACL_MATCH_HOST = 1, ACL_MATCH_ANY = 2 };

struct acl_entry {
  uint32_t perms;
  uint8_t otype;
  uint8_t utype;
  uint16_t flags;
  std::string user;
};

struct acl_list {
  char tag[4];  // "CLCA"
  int refs;
  std::vector<acl_entry> entries;
};

extern const char* const acl_file;          // /var/qk/cfg/qkqor.acls
extern const char* const acl_shipped_file;  // /usr/sbin/talm/cfg/qkqor.acls

// Reads the file (or, with use_error_defaults, only the first two built-in lines) into new
// lists. 0: the new lists are in force; 1: the file could not be used (the message went to the
// standard error stream) and the lists in force before stay.
int acl_refresh(int use_error_defaults);
// 0 when the block's commands are permitted, 1 when not. A client block without identity is
// denied; a block the daemon made for itself (flag 0x2, no identity) is permitted.
int acl_check(const ctb* b, int arg);
// The spine's reload slot: at start-up a file that cannot be used gives the error defaults
// (which cannot fail); later a failure keeps the lists in force. 0 when lists are in force.
int acl_reload_hook();

// For tests and the long status: the list a class takes (null: none) and the DEFAULT list.
const acl_list* acl_class_list(uint16_t class_id);
const acl_list* acl_default_list();
// Frees every list (tests).
void acl_reset();
