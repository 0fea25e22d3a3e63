// The chat page of one clause: the two parties' conversation about it, and the entry to add to it.
#include "ui/clause_chat_page.h"

#include "base/tessel.h"
#include "ui/widgets.h"

G_DEFINE_TYPE(ClauseChatPage, clause_chat_page, GTK_TYPE_BOX)

static guint close_signal;

// The party a message names as its author: a bare JID, or (stored by older versions) the local part
// of one of the procedure's parties.
static String get_author_bare_jid(Procedure* procedure, String author)
{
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
    return message->db_id != 0 && !is_record_pending(page->context->pending, message);
}

static void clause_chat_page_send_handle(ChatView* chat_view, const char* text, ClauseChatPage* page)
{
    ViewContext* context = page->context;
    Clause* clause = page->clause;
    s64 time = take_element_time(context->clock, get_posix_time());
    ClauseMessage* message = alloc_clause_message(0, clause->db_id, time, session_get_account(context->session).bare_jid,
                                                  to_string(text));
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_CLAUSE_MESSAGE;
    stanza.procedure = page->procedure;
    stanza.clause = clause;
    stanza.message = message;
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
    store_record(context->pending, context->db, PENDING_CLAUSE_MESSAGE, message, clause);
    // Offline it waits in the queue, shown "(not sent)" until it goes.
    send_or_queue(context, stanza, OUTBOX_CLAUSE_MESSAGE, message->db_id);
    clause_chat_page_add_message(page, message);
    chat_view_clear_entry(chat_view);
}

static void clause_chat_page_close_handle(ChatView* chat_view, ClauseChatPage* page)
{
    g_signal_emit(page, close_signal, 0);
}

static void clause_chat_page_class_init(ClauseChatPageClass* klass)
{
    chat_view_get_type();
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
    page->send_button = page->chat_view->send_button;
    page->close_button = page->chat_view->close_button;
    page->chat_entry = page->chat_view->chat_entry;
    page->chat_text_view = page->chat_view->chat_text_view;
}

GtkWidget* clause_chat_page_new(ViewContext* context, Procedure* procedure, Clause* clause)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(g_object_new(clause_chat_page_get_type(), nullptr));
    page->context = context;
    page->procedure = procedure;
    page->clause = clause;
    for (u32 i = 0; i < clause->messages_count; i++) clause_chat_page_add_message(page, clause->messages[i]);
    return GTK_WIDGET(page);
}

void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message)
{
    String author = get_author_bare_jid(page->procedure, message->author);
    bool is_saved = is_message_stored(page, message);
    const char* mark =
        get_record_mark(is_saved, is_record_queued(page->context, OUTBOX_CLAUSE_MESSAGE, message->db_id));
    if (mark) page->unsaved_shown++;
    chat_view_append_message(page->chat_view, get_contact_display_name(page->context->contacts, author),
                             message->text, mark);
}

void clause_chat_page_refresh_saved_state(ClauseChatPage* page)
{
    if (page->unsaved_shown == 0) return;
    page->unsaved_shown = 0;
    chat_view_clear_messages(page->chat_view);
    Clause* clause = page->clause;
    for (u32 i = 0; i < clause->messages_count; i++) clause_chat_page_add_message(page, clause->messages[i]);
}
