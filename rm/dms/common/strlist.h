// String lists of the management-server common code, and the request that makes the
// monitoring daemon re-read its configuration.
//
// A list is a pointer to its first node; an empty list is a null pointer. Every node and its
// string are allocated with malloc and owned by the list; freestrlst releases both. Order is
// insertion order; comparisons are exact and case-sensitive. No locking: the caller serialises
// access to a list it shares.
#pragma once

struct strent {
  char* str;     // the node's string (heap, owned; null only when a copy failed)
  strent* next;  // the next node, null at the end
};

// A new list with one node per field of `text` split at `separator`, in order: "a,,b" gives a,
// "" and b; ",a" gives "" and a; "a," gives a alone (no empty last field). Null or empty text,
// or memory running out (the partial list is released), gives an empty list.
strent* parsestr(const char* text, char separator);
// Frees every node and its string; null is accepted.
void freestrlst(strent* list);
// 1 when some node's string equals the text, else 0 (also for an empty list or a null text).
int checkstrinlist(const char* text, const strent* list);
// A new single node holding a copy of the text; null when the text is null or memory runs out.
strent* createstrent(const char* text);
// Links the node behind the last node of the list; nothing happens when the list is empty
// (the caller then makes the node the head).
void addstrtolst(strent* list, strent* node);
// -1 when the list is empty (nothing added) or the new node cannot be made; 0 when a node
// with an equal string exists (nothing added); else appends a new node and returns 1.
int addstrifuniqtolist(const char* text, strent* list);

// Sends the refresh request to the monitoring daemon's subsystem "qkqor" through the local
// process controller, once, without retry. 0 when the process controller accepted it, -1
// otherwise. Writes no messages.
int refreshqor();
