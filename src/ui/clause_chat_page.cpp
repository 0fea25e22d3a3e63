// The chat page of one clause: the two parties' conversation about it, and the entry to add to it.
#include "ui/clause_chat_page.h"

#include <string.h>

#include "base/tessel.h"
#include "ui/i18n.h"
#include "ui/unread_marks.h"
#include "ui/widgets.h"

// Ties one clause's stored messages to a ChatView: it fills the view from the clause, turns a sent
// text into a message that is checked, stored, sent or queued and then shown, and supplies the
// measure for the entry. Messages shown with a mark are remembered in page->marked, so that a
// later refresh can update or remove that mark as the record's state changes. The title is worked
// out from the clause again each time the page is mapped. The context, procedure, clause and
// messages are borrowed pointers that must outlive the page's use of them.
G_DEFINE_TYPE(ClauseChatPage, clause_chat_page, GTK_TYPE_BOX)

static guint close_signal;

// The party a message names as its author: a bare JID, or (stored by older versions) the local part
// of one of the procedure's parties.
static String get_author_bare_jid(Procedure* procedure, String author)
{
    // A name containing "@" is taken as complete. Otherwise it is compared with each party's part
    // before the "@": for a party of 20 bytes whose "@" and domain take 14, that is the first 6. A
    // name matching neither party comes back unchanged. The result points into the message's or
    // procedure's text and is not to be freed.
    if (find_char(author, '@').size) return author;
    String parties[2] = {procedure->initiator, procedure->contractor};
    for (String party : parties) {
        String at = find_char(party, '@');
        if (String{party.data, party.size - at.size} == author) return party;
    }
    return author;
}

static bool is_message_stored(ClauseChatPage* page, ClauseMessage* message)
{
    // A record counts as stored only when it has a database id and no write of it is still
    // pending.
    return message->db_id != 0 && !is_record_pending(page->context->pending, message);
}

// The stanza only points to the message and the page's objects, so it must not be used after they
// are gone.
static OutgoingStanza make_message_stanza(ClauseChatPage* page, ClauseMessage* message)
{
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_CLAUSE_MESSAGE;
    stanza.procedure = page->procedure;
    stanza.clause = page->clause;
    stanza.message = message;
    return stanza;
}

static ChatSize measure_message(void* context, String text)
{
    ClauseChatPage* page = (ClauseChatPage*)context;
    // A temporary message on the stack, never added to the clause or the store. The second one
    // differs only in its empty text, so the difference between the two sizes is what the text
    // adds.
    ClauseMessage message = {0, page->clause->db_id, INT64_MAX, session_get_account(page->context->session).bare_jid,
                             text};
    ClauseMessage empty = message;
    empty.text = String{};
    return measure_outgoing_stanza(page->context, make_message_stanza(page, &message),
                                   make_message_stanza(page, &empty));
}

static void clause_chat_page_send_handle(ChatView* chat_view, const char* text, ClauseChatPage* page)
{
    ViewContext* context = page->context;
    Clause* clause = page->clause;
    s64 time = take_element_time(context->clock, get_posix_time());
    ClauseMessage* message = alloc_clause_message(0, clause->db_id, time, session_get_account(context->session).bare_jid,
                                                  to_string(text));
    OutgoingStanza stanza = make_message_stanza(page, message);
    // One the server would refuse is neither stored nor sent: the entry keeps its text.
    if (!session_check_stanza_size(context->session, stanza)) {
        show_send_refusal(GTK_WIDGET(page), "The message was not sent.",
                          session_get_last_send_error_text(context->session));
        dealloc_clause_message(message);
        return;
    }
    // Refused only without memory: then nothing is stored or sent, and the entry keeps its text.
    if (!clause_add_message(clause, message)) {
        dealloc_clause_message(message);
        return;
    }
    // Storing comes before sending because the message was allocated with id 0, and the queue call
    // below passes the id it has after this step.
    store_record(context->pending, context->db, PENDING_CLAUSE_MESSAGE, message, clause);
    // Offline it waits in the queue, shown "(not sent)" until it goes.
    send_or_queue(context, stanza, OUTBOX_CLAUSE_MESSAGE, message->db_id);
    // Shown only after the store and send steps, so that its mark reflects their outcome. Clearing
    // the entry comes last and also scrolls to the new message.
    clause_chat_page_add_message(page, message);
    chat_view_clear_entry(chat_view);
}

static void clause_chat_page_close_handle(ChatView* chat_view, ClauseChatPage* page)
{
    // Passes the inner view's signal on as the page's own, so the container can listen to the page
    // alone.
    g_signal_emit(page, close_signal, 0);
}

static void clause_chat_page_map_handle(GtkWidget* widget, gpointer user_data)
{
    // The clause's number and text can change while the page is hidden, so the title is refreshed
    // whenever it is shown.
    clause_chat_page_update_title(TESSEL_CLAUSE_CHAT_PAGE(widget));
}

static void clause_chat_page_finalize(GObject* object)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(object);
    // Frees only the array of ShownMark entries; the messages and the text marks they point to are
    // not the page's to free.
    g_array_unref(page->marked);
    G_OBJECT_CLASS(clause_chat_page_parent_class)->finalize(object);
}

static void clause_chat_page_class_init(ClauseChatPageClass* klass)
{
    // Registers the ChatView type first, so that GtkBuilder can find it by name when it builds
    // this page's template.
    chat_view_get_type();
    G_OBJECT_CLASS(klass)->finalize = clause_chat_page_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/clause_chat_page.ui");
    gtk_widget_class_bind_template_child(widget_class, ClauseChatPage, chat_view);
    gtk_widget_class_bind_template_callback(widget_class, clause_chat_page_send_handle);
    gtk_widget_class_bind_template_callback(widget_class, clause_chat_page_close_handle);
    close_signal = g_signal_new("close", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                nullptr, G_TYPE_NONE, 0);
}

static void clause_chat_page_init(ClauseChatPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
    page->marked = g_array_new(FALSE, FALSE, sizeof(ShownMark));
    g_signal_connect(page, "map", G_CALLBACK(clause_chat_page_map_handle), nullptr);
    // Shortcuts to the inner view's widgets, with no reference of their own. They can be set only
    // after the template is initialised, which creates chat_view.
    page->send_button = page->chat_view->send_button;
    page->close_button = page->chat_view->close_button;
    page->chat_entry = page->chat_view->chat_entry;
    page->chat_text_view = page->chat_view->chat_text_view;
}

GtkWidget* clause_chat_page_new(ViewContext* context, Procedure* procedure, Clause* clause)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(g_object_new(clause_chat_page_get_type(), nullptr));
    // These three must be set before the calls below: the title, the measure and each added
    // message read them.
    page->context = context;
    page->procedure = procedure;
    page->clause = clause;
    clause_chat_page_update_title(page);
    chat_view_set_measure(page->chat_view, measure_message, page);
    for (u32 i = 0; i < clause->messages_count; i++) clause_chat_page_add_message(page, clause->messages[i]);
    return GTK_WIDGET(page);
}

void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message)
{
    String author = get_author_bare_jid(page->procedure, message->author);
    bool is_saved = is_message_stored(page, message);
    const char* mark = get_chat_record_mark(page->context, is_saved, OUTBOX_CLAUSE_MESSAGE, message->db_id);
    String own = session_get_account(page->context->session).bare_jid;
    // A message is unread only if it passes the check against the last time the chat was seen and
    // the page is not being seen right now.
    bool is_unread = is_step_unread(author, message->time, own, page->clause->chat_last_seen_time) &&
                     !is_widget_seen(GTK_WIDGET(page));
    GtkTextMark* at = chat_view_append_message(page->chat_view, message->time,
                                               get_contact_display_name(page->context->contacts, author),
                                               message->text, mark, is_unread);
    // Messages without a mark are not recorded, so a refresh never visits them. An empty mark does
    // return a place and is kept, since text may still be due there.
    if (at) {
        ShownMark shown = {message, at};
        g_array_append_val(page->marked, shown);
    }
}

void clause_chat_page_refresh_saved_state(ClauseChatPage* page)
{
    // Runs from the end because removing an entry shifts the later ones down: of three entries,
    // removing index 1 moves index 2 there, and that one is already done. An empty array skips the
    // loop.
    for (u32 i = page->marked->len; i-- > 0;) {
        ShownMark* shown = &g_array_index(page->marked, ShownMark, i);
        ClauseMessage* message = (ClauseMessage*)shown->record;
        const char* mark =
            get_chat_record_mark(page->context, is_message_stored(page, message), OUTBOX_CLAUSE_MESSAGE, message->db_id);
        shown->at = chat_view_set_message_mark(page->chat_view, shown->at, mark);
        if (!shown->at) g_array_remove_index(page->marked, i);
    }
}

// The clause's number in the order the procedure shows its clauses: position, then time, then db_id.
static u32 get_clause_number(Procedure* procedure, Clause* clause)
{
    // Counts the clauses that sort before this one, whatever order the array has. For positions 1,
    // 2, 2 with times 10, 30, 20, the clause at time 30 gets number 3.
    u32 number = 1;
    for (u32 i = 0; i < procedure->clauses_count; i++) {
        Clause* other = procedure->clauses[i];
        if (other == clause) continue;
        bool is_before = other->position != clause->position ? other->position < clause->position
                         : other->time != clause->time       ? other->time < clause->time
                                                             : other->db_id < clause->db_id;
        if (is_before) number++;
    }
    return number;
}

// At most this many words, and this many bytes, of the first line.
static const u32 TITLE_WORDS = 8;
static const u64 TITLE_BYTES = 60;

void clause_chat_page_update_title(ClauseChatPage* page)
{
    Clause* clause = page->clause;
    String text = {};
    // Searches from the end for the last committed revision, so later ones with another status do
    // not affect the title. Without a committed one the text stays empty.
    for (u32 i = clause->revisions_count; i-- > 0;) {
        if (clause->revisions[i]->status == REVISION_COMMITTED) {
            text = clause->revisions[i]->text;
            break;
        }
    }
    ValidText valid = make_valid_text(text);
    // A negative size means the text ends at its NUL. The copy is needed because the steps below
    // write into it, and it outlives the ValidText freed next.
    char* whole = valid.size < 0 ? g_strdup(valid.data) : g_strndup(valid.data, valid.size);
    dealloc_valid_text(valid);
    // Works in place, so line is part of whole and only whole is freed. Removing leading blank
    // lines first makes the first line one with text.
    char* line = g_strstrip(whole);
    char* newline = strchr(line, '\n');
    if (newline) *newline = 0;
    // Cut at a word's end: the first words, or as many as fit.
    u32 words = 0;
    char* cut = nullptr;
    // Steps by whole characters, which relies on the valid UTF-8 made above and keeps a cut from
    // splitting one.
    for (char* p = line; *p; p = g_utf8_next_char(p)) {
        if ((u64)(p - line) > TITLE_BYTES) {
            cut = p;
            break;
        }
        // A word is counted at the first space after it, so double spaces count once. A short line
        // of exactly eight words has no space after the last and is neither cut nor given an
        // ellipsis.
        if (*p == ' ' && p > line && p[-1] != ' ' && ++words == TITLE_WORDS) {
            cut = p;
            break;
        }
    }
    bool is_cut = cut != nullptr;
    if (cut) *cut = 0;
    // An empty line leaves just the number, as in "Clause 3".
    char* title = line[0] ? g_strdup_printf(_("Clause %u: %s%s"), get_clause_number(page->procedure, clause), line,
                                            is_cut ? "\u2026" : "")
                          : g_strdup_printf(_("Clause %u"), get_clause_number(page->procedure, clause));
    chat_view_set_title(page->chat_view, title);
    g_free(title);
    g_free(whole);
}
