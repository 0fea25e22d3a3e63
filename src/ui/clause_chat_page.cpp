// The chat page of one clause: the two parties' conversation about it, and the entry to add to it.
#include "ui/clause_chat_page.h"

#include "base/tessel.h"
#include "store/db.h"
#include "ui/widgets.h"

G_DEFINE_TYPE(ClauseChatPage, clause_chat_page, GTK_TYPE_BOX)

static guint close_signal;

static void clause_chat_page_send_handle(ChatView* chat_view, const char* text, ClauseChatPage* page)
{
    // What was not sent must not look sent: offline, the entry keeps its text.
    if (!session_is_online(page->session)) {
        console_put("Warning: Offline: the message was not sent.\n");
        return;
    }
    Clause* clause = page->clause;
    // (author, time) names a message in the store and on the wire: a second one within a second moves on.
    String author = session_get_account(page->session).username;
    s64 time = get_posix_time();
    while (get_clause_message_by_author_and_time(clause, author, time)) time++;
    ClauseMessage* message = alloc_clause_message(0, clause->db_id, time, author, to_string(text));
    // Refused only without memory: then nothing is stored or sent, and the entry keeps its text.
    if (!clause_add_message(clause, message)) {
        dealloc_clause_message(message);
        return;
    }
    db_insert_clause_message(page->db, message);
    clause_chat_page_add_message(page, message);
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_CLAUSE_MESSAGE;
    stanza.procedure = page->procedure;
    stanza.clause = clause;
    stanza.message = message;
    session_send(page->session, stanza);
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

GtkWidget* clause_chat_page_new(Session* session, sqlite3* db, Procedure* procedure, Clause* clause)
{
    ClauseChatPage* page = TESSEL_CLAUSE_CHAT_PAGE(g_object_new(clause_chat_page_get_type(), nullptr));
    page->session = session;
    page->db = db;
    page->procedure = procedure;
    page->clause = clause;
    for (u32 i = 0; i < clause->messages_count; i++) clause_chat_page_add_message(page, clause->messages[i]);
    return GTK_WIDGET(page);
}

void clause_chat_page_add_message(ClauseChatPage* page, ClauseMessage* message)
{
    chat_view_append_message(page->chat_view, message->author, message->text);
}
