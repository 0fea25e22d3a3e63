// Growable arrays whose pointer, capacity and count live in the record that owns them.
#include "base/array.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/tessel.h"

// Small, since most arrays stay short: a revision has a decision or two, a clause a few revisions.
static const u32 FIRST_MAX = 8;

static void* realloc_items(void* items, u64 size)
{
    return realloc(items, size);
}

ArrayRealloc array_realloc = realloc_items;

// The field is a T* of the owner's type; going through memcpy keeps the access legal for any T.
static char* read_items(void* items_field)
{
    char* items;
    memcpy(&items, items_field, sizeof(items));
    return items;
}

static void write_items(void* items_field, void* items)
{
    memcpy(items_field, &items, sizeof(items));
}

bool array_reserve(void* items_field, u32* max, u32 needed, u64 item_size)
{
    if (needed <= *max) return true;
    u32 grown = FIRST_MAX;
    if (*max > UINT32_MAX / 2) grown = UINT32_MAX;
    else if (*max > 0) grown = *max * 2;
    if (grown < needed) grown = needed;
    if (item_size == 0 || grown > UINT64_MAX / item_size) return false;
    void* items = array_realloc(read_items(items_field), grown * item_size);
    if (!items) return false;
    write_items(items_field, items);
    *max = grown;
    return true;
}

bool array_push_pointer(void* items_field, u32* max, u32* count, void* item)
{
    if (*count > *max) {
        // The owner's record is broken; writing on would land outside the array.
        fprintf(stderr, "Programming error: array_push_pointer: count %u beyond the capacity %u\n", *count,
                *max);
        console_flush();
        abort();
    }
    if (*count == UINT32_MAX) return false;
    if (!array_reserve(items_field, max, *count + 1, sizeof(void*))) return false;
    memcpy(read_items(items_field) + (u64)*count * sizeof(void*), &item, sizeof(void*));
    (*count)++;
    return true;
}

bool array_remove_pointer(void* items_field, u32* count, u32 index)
{
    if (index >= *count) return false;
    char* items = read_items(items_field);
    memmove(items + (u64)index * sizeof(void*), items + ((u64)index + 1) * sizeof(void*),
            (u64)(*count - index - 1) * sizeof(void*));
    (*count)--;
    return true;
}
