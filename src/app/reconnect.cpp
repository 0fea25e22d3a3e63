// The backoff schedule of the automatic reconnection.
#include "app/reconnect.h"

#include <string.h>

u32 get_reconnect_delay_ms(u32 attempt, double jitter)
{
    if (jitter != jitter) jitter = 0;  // NaN
    if (jitter < -0.2) jitter = -0.2;
    if (jitter > 0.2) jitter = 0.2;
    u64 delay = RECONNECT_FIRST_DELAY_MS;
    // Doubling past 64 steps would shift out of range; the cap is reached long before.
    for (u32 i = 0; i < attempt && delay < RECONNECT_MAX_DELAY_MS; i++) delay *= 2;
    if (delay > RECONNECT_MAX_DELAY_MS) delay = RECONNECT_MAX_DELAY_MS;
    double jittered = (double)delay * (1.0 + jitter);
    u32 result = (u32)(jittered + 0.5);
    return result ? result : 1;
}

bool is_final_stream_error(const char* condition, const char* see_other_host)
{
    if (!condition || !condition[0]) return false;
    if (!strcmp(condition, "conflict") || !strcmp(condition, "not-authorized")) return true;
    if (!strcmp(condition, "see-other-host")) return !see_other_host || !see_other_host[0];
    return false;
}
