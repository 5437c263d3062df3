// The daemon's message catalog: "qk_qor.cat", set 3 ("qord_set"), with a compiled-in default
// text for every message number (qk_qor.msg; the generated qord/spine/qk_qor_msgtbl.h names
// each message: QMSG_2610_350, QMSG_TRACE_FLAGS, ...). Error texts carry their own "2610-nnn"
// number.
#pragma once

#include <nl_types.h>

#include <cstddef>

#include "qord/spine/qk_qor_msgtbl.h"

// Opens the catalog once with the process's locale (no-op when open) / closes it.
void cat_open_cat();
void cat_close_cat();
// The text of a message: the catalog's when it has one, else the default; "Bad message id for
// message set qord_set" for 0 and numbers above 186. Valid until the catalog is closed.
const char* cat_msg(int msg_no);
// Formats message `msg_no` with the arguments into buf (always terminated). Returns the length
// written.
int cat_get_infomsg(char* buf, size_t size, int msg_no, ...);
// Opens qord's catalog (or another one, such as a class's) for a client's locale: the UTF-8 form
// of the locale through the common utilities; (nl_catd)-1 when the locale cannot be converted
// or the catalog is missing.
nl_catd cat_open_loc_cat(const char* locale, const char* catalog);
