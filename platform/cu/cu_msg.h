// Message catalogs, compiled-in message tables and locales.
//
// Every program has one or more message catalogs ("qk_qor.cat", "vkcli.cat", ...). A catalog
// file lives at /usr/lib/nls/msg/<locale>/<catalog> (under the path root) and is made at build
// time with gencat from the program's message-table source (see platform/cu/catalog.cmake). The
// same source gives the compiled-in table of each set (cu_mesgtbl_<set name>, entry 0 "Reserved:
// DO NOT USE!"), which is the default for every look-up, so a program works without its files.
//
// Descriptors are those of the system's catalog functions: the system's catgets and catclose
// work on them. Never call catopen with a bare catalog name (it would search the system's own
// directories, outside the path root): use cu_catopen_1.
#pragma once

#include <nl_types.h>

#include <cstdarg>

#include "platform/cu/cu_error.h"

extern "C" {

// ---- compiled-in message tables ---------------------------------------------------------------
// One per catalog set; generated from the table source (see catalog.cmake), never written by
// hand. texts[0] is "Reserved: DO NOT USE!"; numbers the source leaves out hold that text too.
typedef struct cu_msgtbl {
  const char* catalog;       // catalog file name, "qk_qor.cat"
  int set;                   // set number in that catalog
  const char* name;          // set name, "qord_set"
  unsigned count;            // entries, numbers 0 .. count-1
  const char* const* texts;  // count texts
  const char* badid;         // "Bad message id for message set <name>"
} cu_msgtbl_t;

// The default text of a number: texts[number] for 1 .. count-1, else badid.
const char* cu_msgtbl_default_1(const cu_msgtbl_t* table, int number);
// The text of a number from an open catalog, with the table's default as fallback (also when
// catalog is (nl_catd)-1). The result stays valid while the catalog is open.
const char* cu_msgtbl_get_1(nl_catd catalog, const cu_msgtbl_t* table, int number);
// The text of a number from the table's catalog, opened once per process (per path root) for
// the process's message locale and kept open; the table's default when there is no catalog.
// The result stays valid for the life of the process. Thread-safe.
const char* cu_msg_text_1(const cu_msgtbl_t* table, int number);

// Error packages from a table: catalog, set and default text come from the table.
int cu_tbl_pkg_error_1(cu_error_t** error, int error_id, const char* qerb_id,
                       const cu_msgtbl_t* table, int number, ...);
int cu_tbl_vpkg_error_1(cu_error_t** error, int error_id, const char* qerb_id,
                        const cu_msgtbl_t* table, int number, va_list inserts);
// Sets the thread's current error from a table entry; returns error_id.
int cu_tbl_set_error_1(int error_id, const char* qerb_id, const cu_msgtbl_t* table, int number,
                       ...);
int cu_tbl_vset_error_1(int error_id, const char* qerb_id, const cu_msgtbl_t* table, int number,
                        va_list inserts);

// ---- catalogs ---------------------------------------------------------------------------------
// Opens /usr/lib/nls/msg/<locale>/<catalog> under the path root. When locale is null it is the
// process's: with flag NL_CAT_LOCALE (1) the LC_MESSAGES category of the current locale
// (setlocale), with flag 0 the environment's LC_MESSAGES, else LANG, else "C". An empty locale
// is "C". The locale is tried as given, then without its "@modifier", then without its
// ".codeset", then as its language alone, and at last as "C" (the catalogs the build installs).
// Returns the descriptor, or (nl_catd)-1 with errno and the current error set: EINVAL
// (CU_EINVAL) for a missing catalog name, or a catalog name or locale that holds "/" or "..";
// ENOENT (CU_ENOENT) when no candidate file exists.
nl_catd cu_catopen_1(const char* locale, const char* catalog, int flag);
// catgets that repeats a look-up interrupted by a signal; the default when catalog is -1.
const char* cu_catgets_1(nl_catd catalog, int set, int number, const char* default_text);
// catclose that repeats a close interrupted by a signal; -1 is ignored. Returns 0 or -1.
int cu_catclose_1(nl_catd catalog);

// ---- locales ----------------------------------------------------------------------------------
// Sets the process's locale from the environment (all categories). An environment value that
// holds "/" or "..", or names a locale this machine does not have, is replaced by "C" in the
// environment first, so that every later setlocale(LC_ALL, "") succeeds. Call it at start,
// before other threads exist. Returns 0.
int cu_prepare_locale_1(void);
// As cu_prepare_locale_1 for the categories cu_get_locale_info_1 names (LC_CTYPE, LC_COLLATE,
// LC_MESSAGES, LC_MONETARY, LC_NUMERIC, LC_TIME); the others stay "C". For a program that
// consults no other category, and neither collates nor formats money itself: LC_COLLATE and
// LC_MONETARY are loaded only when the environment gives them a locale no other of the six
// has, and are otherwise only named (in cu_get_locale_info_1).
int cu_prepare_used_locale_1(void);

// The process's locale in the form that is handed to peers and resource managers.
typedef struct cu_locale_info {
  char* cu_codeset;   // nl_langinfo(CODESET), such as "UTF-8" or "ANSI_X3.4-1968"
  char* cu_lc_ctype;  // the name of each category of the current locale
  char* cu_lc_collate;
  char* cu_lc_time;
  char* cu_lc_numeric;
  char* cu_lc_monetary;
  char* cu_lc_messages;
} cu_locale_info_t;
// 0 and a new record in *info (released with cu_rel_locale_info_1), or CU_EINVAL, CU_ENOMEM.
int cu_get_locale_info_1(cu_locale_info_t** info);
void cu_rel_locale_info_1(cu_locale_info_t* info);

// The UTF-8 form of a locale name: language[_territory].UTF-8[@modifier]; "C" and "POSIX" give
// "C.UTF-8". 0 and a new text in *utf8 (released with cu_rel_utf8_locale_1), or CU_EINVAL for a
// missing or empty name, or one that holds "/" or "..", or CU_ENOMEM.
int cu_get_utf8_locale_1(const char* locale, char** utf8);
void cu_rel_utf8_locale_1(char* utf8);

}  // extern "C"
