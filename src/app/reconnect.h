// When the window tries again after a dropped session: the backoff schedule, and which stream errors
// end the retries.
#pragma once

#include "base/tessel.h"

static const u32 RECONNECT_FIRST_DELAY_MS = 1000;
static const u32 RECONNECT_MAX_DELAY_MS = 60000;

// The wait before the given attempt (0: the first after the drop): 1 s doubling up to 60 s, times
// (1 + jitter), jitter in [-0.2, 0.2] (clamped there). Never 0.
u32 get_reconnect_delay_ms(u32 attempt, double jitter);

// Whether a stream error of this condition (the local name; empty: none) leaves the session to the
// user: another device took the resource, the credentials no longer hold, or the account moved
// without saying where. Retrying would kick the other device, or fail the same way, in a loop.
bool is_final_stream_error(const char* condition, const char* see_other_host);
