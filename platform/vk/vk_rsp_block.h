// Typed response arrays of the client library: each array is one zeroed block behind a 16-byte
// prefix that records the element count and how the elements' own allocations are released,
// so that one call (vk_free_response_1) frees every kind of response array the library hands
// out. The prefix has the size of the raw response arrays' head (vk.cpp), so looking at the 16
// bytes in front of any response array is always inside its allocation.
#pragma once

#include <cstddef>
#include <cstdint>

// Releases what the elements of an array own (not the array itself).
typedef void (*vk_rsp_release_fn)(void* array, uint32_t count);

// A zeroed array of count elements of elem_size bytes (count may be 0: a valid empty array).
// Null when out of memory.
void* vk_rsp_block_new(uint32_t count, size_t elem_size, vk_rsp_release_fn release);
// The count of an array made by vk_rsp_block_new, or 0 for any other response array.
uint32_t vk_rsp_block_count(const void* array);
// When array was made by vk_rsp_block_new: calls its release, frees it and returns 1.
// Otherwise (null, or another response array) does nothing and returns 0. REQUIRES: array is
// null or a response array of this library.
int vk_rsp_block_free(void* array);
