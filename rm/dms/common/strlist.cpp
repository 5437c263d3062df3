/*
 * Builds, searches and extends singly linked string lists and, separately, sends one refresh
 * request to the monitoring daemon. parsestr and createstrent allocate nodes, addstrtolst and
 * addstrifuniqtolist link them behind an existing head, and freestrlst ends their life. Since an
 * empty list is a null pointer passed by value, the append functions cannot start one; the first
 * node has to come from parsestr or createstrent.
 */
#include "rm/dms/common/strlist.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/keb/keb.h"
#include "platform/keb/keb_packets.h"

strent* parsestr(const char* text, char separator) {
  if (!text || !*text) return nullptr;
  strent* head = nullptr;
  strent* tail = nullptr;
  const char* p = text;
  for (;;) {
    const char* sep = std::strchr(p, separator);
    // A zero separator finds the terminator: the rest is one field.
    if (separator == '\0') sep = nullptr;
    size_t len = sep ? size_t(sep - p) : std::strlen(p);
    strent* node = static_cast<strent*>(std::malloc(sizeof(strent)));
    char* field = static_cast<char*>(std::calloc(len + 1, 1));
    // This node is not linked yet, so freeing the list alone would miss it.
    if (!node || !field) {
      std::free(node);
      std::free(field);
      freestrlst(head);
      return nullptr;
    }
    std::memcpy(field, p, len);
    node->str = field;
    node->next = nullptr;
    if (tail)
      tail->next = node;
    else
      head = node;
    tail = node;
    if (!sep) break;
    p = sep + 1;
    if (!*p) break;
  }
  return head;
}

void freestrlst(strent* list) {
  while (list) {
    strent* next = list->next;
    std::free(list->str);
    std::free(list);
    list = next;
  }
}

int checkstrinlist(const char* text, const strent* list) {
  if (!text) return 0;
  for (; list; list = list->next)
    if (list->str && std::strcmp(list->str, text) == 0) return 1;
  return 0;
}

strent* createstrent(const char* text) {
  if (!text) return nullptr;
  strent* node = static_cast<strent*>(std::malloc(sizeof(strent)));
  if (!node) return nullptr;
  node->str = strdup(text);
  node->next = nullptr;
  if (!node->str) {
    std::free(node);
    return nullptr;
  }
  return node;
}

// The node's own next is left as it is, so a chain can be appended whole. A node that is already
// in the list would close a loop.
void addstrtolst(strent* list, strent* node) {
  if (!list) return;
  while (list->next) list = list->next;
  list->next = node;
}

int addstrifuniqtolist(const char* text, strent* list) {
  if (!list) return -1;
  // A null text counts as not found here and then fails in createstrent, giving -1.
  if (checkstrinlist(text, list)) return 0;
  strent* node = createstrent(text);
  if (!node) return -1;
  addstrtolst(list, node);
  return 1;
}

int refreshqor() {
  // A subsystem request: refresh, no parameters, no object name (38 bytes).
  std::vector<uint8_t> req =
      keb::encode_subreq(keb::SubReq{keb::OBJ_SUBSYS, keb::R_REFRESH, 0, 0, "", {}});
  uint8_t reply[474] = {};
  int replen = sizeof reply;
  int cont = 3;
  int rc = keb::kebsrqt("", "qkqor", 0, int(req.size()), req.data(), &replen, reply, 0, &cont);
  return rc == 0 ? 0 : -1;
}
