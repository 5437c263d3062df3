// The operating-system metrics library: host values in four data groups.
//
//   mt_init();
//   void* bufs[MT_NUM_DATAGROUPS] = {};
//   std::vector<uint8_t> g0(mt_get_datagroup_size(0));  bufs[0] = g0.data();
//   if (mt_get_datagroup(0, bufs) == 0) total = mt_get_total_ram(bufs);
//   mt_term();
//
// A report fetches each group it needs once into a buffer of the group's size and passes the
// array of the four buffer pointers to the getters. A getter whose group was not fetched (or
// whose fetch failed) into the array gives 0: it never reads an unfilled buffer.
//
// Groups and units:
//   0 memory (/proc/meminfo): total and free real memory and swap in KiB as the kernel reports
//     them; pages of the system page size, "free" pages being the memory available to new work
//     (MemAvailable, MemFree when the kernel has no such line).
//   1 processor and paging (/proc/stat, /proc/vmstat): processor times in clock ticks since
//     boot (idle; user + nice; system + irq + softirq + steal; iowait); pages paged in and out
//     and swapped in and out since boot.
//   2 users (the login records, /var/run/utmp under the path root): sessions of users.
//   3 load (/proc/loadavg): the 1, 5 and 15 minute averages.
// The kernel's files are read from $QK_METRICS_PROC when set (a test's copy), else /proc.
//
// Thread-safe: no shared state beyond the init count.
#pragma once

#include <cstdint>

extern "C" {

enum { MT_NUM_DATAGROUPS = 4 };
enum { MT_DG_MEMORY = 0, MT_DG_CPU = 1, MT_DG_USERS = 2, MT_DG_LOAD = 3 };

// Processor-time counters, in this order.
typedef struct mt_cpu_times {
  int64_t idle;
  int64_t user;
  int64_t kernel;
  int64_t wait;
} mt_cpu_times;

// 0; counts calls (mt_term undoes one).
int mt_init(void);
int mt_term(void);

// Seconds since 1970 at which the system booted (0 when unknown).
int64_t mt_get_boottime(void);

// Bytes a buffer of the group needs; 0 for an unknown group.
int mt_get_datagroup_size(int group);
// Fills buffers[group]. 0, or -1 with errno (EINVAL bad group or null buffer, or the error of
// reading the system's file; the buffer is then marked unfilled).
int mt_get_datagroup(int group, void** buffers);

// Group 0.
int64_t mt_get_total_ram(void** buffers);   // KiB
int64_t mt_get_total_swap(void** buffers);  // KiB
int64_t mt_get_free_swap(void** buffers);   // KiB
int64_t mt_get_total_pages(void** buffers);
int64_t mt_get_free_pages(void** buffers);
// Group 1. mt_get_total_cputimes: 0, or -1 (zeros) when the group was not fetched.
int mt_get_total_cputimes(void** buffers, mt_cpu_times* times);
int64_t mt_get_pagein_count(void** buffers);
int64_t mt_get_pageout_count(void** buffers);
int64_t mt_get_pgsp_pagein_count(void** buffers);
int64_t mt_get_pgsp_pageout_count(void** buffers);
// Group 2.
uint32_t mt_get_num_users(void** buffers);
// Group 3.
double mt_get_load_avg_1(void** buffers);
double mt_get_load_avg_5(void** buffers);
double mt_get_load_avg_15(void** buffers);

}  // extern "C"
