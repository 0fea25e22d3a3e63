// The GUI idle queue: one queue of posted records, drained on the GUI thread by a single idle source.
#include "app/gui_poster.h"

#include <glib.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "base/buffers.h"
#include "base/tessel.h"

// Records wait in one queue drained by a single idle source. An idle source per record would make
// every main-loop iteration walk all pending sources: a log-in that logs a hundred thousand lines
// would then spend most of its time in the main loop's bookkeeping.
struct PostedRecord {
    GuiHandler handler;
    void* record;
};

static pthread_mutex_t posted_lock = PTHREAD_MUTEX_INITIALIZER;
static PostedRecord* posted_records;
static u64 posted_capacity;
static u64 posted_head;
static u64 posted_tail;
static bool is_drain_scheduled;

static gboolean drain_posted_records(gpointer)
{
    // Runs the records in posting order, yielding to the main loop now and then so that a long queue
    // does not stop the window from drawing.
    gint64 deadline = g_get_monotonic_time() + 4000;
    for (u32 n = 1;; n++) {
        pthread_mutex_lock(&posted_lock);
        if (posted_head == posted_tail) {
            posted_head = posted_tail = 0;
            is_drain_scheduled = false;
            pthread_mutex_unlock(&posted_lock);
            return G_SOURCE_REMOVE;
        }
        PostedRecord posted = posted_records[posted_head++];
        pthread_mutex_unlock(&posted_lock);
        posted.handler(posted.record);
        if (n % 64 == 0 && g_get_monotonic_time() > deadline) return G_SOURCE_CONTINUE;
    }
}

void post_to_gui_with_idle(GuiHandler handler, void* record)
{
    pthread_mutex_lock(&posted_lock);
    if (posted_tail == posted_capacity) {
        // Move what is still waiting to the front before growing.
        u64 waiting = posted_tail - posted_head;
        if (posted_head > 0 && waiting < posted_capacity / 2) {
            memmove(posted_records, posted_records + posted_head, waiting * sizeof(PostedRecord));
        } else {
            u64 capacity = posted_capacity ? posted_capacity * 2 : 256;
            PostedRecord* grown = (PostedRecord*)realloc(posted_records, capacity * sizeof(PostedRecord));
            // Without memory the record cannot wait; dropping it would lose a step, so stop here.
            if (!grown) {
                console_flush();
                abort();
            }
            posted_records = grown;
            posted_capacity = capacity;
            if (posted_head > 0) memmove(posted_records, posted_records + posted_head, waiting * sizeof(PostedRecord));
        }
        posted_head = 0;
        posted_tail = waiting;
    }
    posted_records[posted_tail++] = PostedRecord{handler, record};
    bool schedule = !is_drain_scheduled;
    is_drain_scheduled = true;
    pthread_mutex_unlock(&posted_lock);
    if (schedule) g_idle_add(drain_posted_records, nullptr);
}

GuiPoster gui_poster = post_to_gui_with_idle;

void post_to_gui(GuiHandler handler, void* record)
{
    gui_poster(handler, record);
}

