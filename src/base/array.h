// Growable arrays whose pointer, capacity and count live in the record that owns them.
#pragma once

#include "base/buffers.h"

// Every growth goes through array_realloc (realloc unless a test sets one that fails). Owners free
// their arrays with free(), so a replacement must hand out memory that free() releases.
typedef void* (*ArrayRealloc)(void* items, u64 size);
extern ArrayRealloc array_realloc;

// An array is named by the address of its pointer field (`&record->items`, of any pointer type), so
// that one function serves every record; *max is its capacity in items. An array with no capacity
// may have a null pointer.

// Makes room for at least `needed` items, doubling the capacity (from 8 when there is none). On
// failure (the size does not fit, the allocation fails) returns false with the array and *max as
// they were.
bool array_reserve(void* items_field, u32* max, u32 needed, u64 item_size);

// Appends a pointer to an array of pointers, growing it when full. Returns false, nothing changed,
// when it cannot grow.
bool array_push_pointer(void* items_field, u32* max, u32* count, void* item);

// Removes the pointer at index, moving the later ones down. Returns false, nothing changed, when
// index is not below *count.
bool array_remove_pointer(void* items_field, u32* count, u32 index);
