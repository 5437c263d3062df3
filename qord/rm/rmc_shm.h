// Shared memory with resource managers: the System V segment qord makes for a manager that
// asks for one, its key file /var/qk/IW/lck/vk/RM<name>SHM ("%d %d\n": id and size), the header
// page (platform/rmf/protocol/rmp_body.h: magic text, version word, cluster id, manager name,
// red zone), the size of the next segment and its growth, the periodic check of the header,
// and the reclaiming of segments that outlived an earlier qord.
//
// Segments are attached wherever the kernel places them and only for the moment they are
// written or checked; everything inside is addressed by offsets. Main thread only.
#pragma once

#include <cstdint>

#include "qord/cdb/cdb.h"

struct seg_ctrl {
  seg_ctrl* next;  // seg_ctrl_list, circular
  seg_ctrl* prev;
  uint32_t tag;  // kSegTag
  int shmid;
  rsrc_mgr_ctrl* rm;
  uint16_t flags;  // SEG_DAMAGED
};
constexpr uint32_t kSegTag = 0x53454730;
enum : uint16_t { SEG_DAMAGED = 0x1 };

extern seg_ctrl* seg_ctrl_list;

// The allocation unit: the -s page count times the page size, or 32 pages.
uint32_t shm_alloc_unit();
// For notification 0x2002. id -1: makes a segment (or keeps the manager's) and returns 0, -1
// on failure (errno says why). Another id: 0 when it is the recorded segment's; otherwise the recorded segment
// and its key file are removed and the result is -1 (also when none is recorded).
int shm_get_shm_seg(rsrc_mgr_ctrl* rm, int32_t id);
// Removes the segment and its record; keep_size 1 rewrites the key file with id -1 and the
// kept size, 0 deletes it.
void shm_del_shm_seg(seg_ctrl* seg, int keep_size);
// One allocation unit more for the manager's next segment (0x2009).
void shm_update_seg_size(rsrc_mgr_ctrl* rm);
// Start-up: adopts intact segments of known managers named by key files; drops the rest.
void shm_reclaim_shm_segs();
// The periodic header check. A damaged header is reported once (dump file rzdump.RM<name>.<s>
// in the working directory, QORD_2610_114_ER). A segment that can no longer be attached is
// dropped with its key file and logged; the daemon goes on.
void shm_chk_shm_segs();
// 1 when the header page is intact for this manager.
int check_red_zone(const uint8_t* page, const char* manager);
// Writes a key file (0600): 0, or -1 after logging.
int mk_key_file(const char* path, const char* text);
// The segment record of a manager, or null.
seg_ctrl* shm_seg_of(rsrc_mgr_ctrl* rm);
