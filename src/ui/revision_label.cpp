// Labels of negotiation steps: the person by the name the reader gave them, the time by the reader's
// calendar (GDateTime, local time).
#include "ui/revision_label.h"

#include <glib.h>

#include "ui/i18n.h"

char* format_person_name(const ContactStack* contacts, String bare_jid, String own_bare_jid)
{
    // TRANSLATORS: the reader, where a step or a decision names who made it ("You, 14:03").
    if (bare_jid == own_bare_jid) return g_strdup(_("You"));
    String name = get_contact_display_name(contacts, bare_jid);
    return g_strndup(name.data, name.size);
}

// The day of a local time as a comparable number (days from year 1).
static s64 get_local_day(GDateTime* time)
{
    gint year = 0, month = 0, day = 0;
    g_date_time_get_ymd(time, &year, &month, &day);
    GDate* date = g_date_new_dmy((GDateDay)day, (GDateMonth)month, (GDateYear)year);
    s64 julian = g_date_valid(date) ? (s64)g_date_get_julian(date) : 0;
    g_date_free(date);
    return julian;
}

char* format_step_label(const ContactStack* contacts, String author, String own_bare_jid, s64 time, s64 now)
{
    char* name = format_person_name(contacts, author, own_bare_jid);
    GDateTime* when = g_date_time_new_from_unix_local(time);
    GDateTime* today = g_date_time_new_from_unix_local(now);
    char* label = nullptr;
    if (!when || !today) {
        // Out of GDateTime's range (years 1 to 9999): the raw seconds, as the id has them.
        label = g_strdup_printf("%s, %lld", name, (long long)time);
    } else {
        s64 days = get_local_day(today) - get_local_day(when);
        if (days == 0) {
            char* clock = g_date_time_format(when, "%H:%M");
            // TRANSLATORS: who made a step today, and at what time: "Bob, 14:03".
            label = g_strdup_printf(_("%s, %s"), name, clock);
            g_free(clock);
        } else if (days == 1) {
            char* clock = g_date_time_format(when, "%H:%M");
            // TRANSLATORS: who made a step yesterday, and at what time: "Bob, yesterday 09:12".
            label = g_strdup_printf(_("%s, yesterday %s"), name, clock);
            g_free(clock);
        } else {
            // TRANSLATORS: a date and time for GDateTime's format (see g_date_time_format).
            char* date = g_date_time_format(when, _("%Y-%m-%d %H:%M"));
            label = g_strdup_printf(_("%s, %s"), name, date);
            g_free(date);
        }
    }
    if (when) g_date_time_unref(when);
    if (today) g_date_time_unref(today);
    g_free(name);
    return label;
}

char* format_step_id(String author, s64 time)
{
    return g_strdup_printf("%.*s:%lld", (int)author.size, author.data, (long long)time);
}
