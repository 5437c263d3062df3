// What the pieces of the session part share inside the library.
#pragma once

#include "cli/vk/lib/vkcli_session.h"
#include "platform/vk/vk.h"

struct vkcli_class_rec;

// The client library's session under a command's session.
vk_session_t vkcli_vk_session(vkcli_session* s);
// The cache record of a class (message 10 when the class is not defined; null after a report).
vkcli_class_rec* vkcli_class_rec_by_name(vkcli_session* s, const char* cls);
