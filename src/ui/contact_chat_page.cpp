// The chat page of one contact: the one-to-one conversation and the entry to add to it.
#include "ui/contact_chat_page.h"

#include "base/tessel.h"
#include "ui/unread_marks.h"
#include "ui/widgets.h"
#include "xmpp/xmpp.h"

// Shows one contact's stored messages in a chat view and sends what is typed there. A typed
// message passes from the size check to the contact's list, then to storage, then to sending or
// queueing, and last to the display. The page borrows its context and contact, so both must
// outlive it. Messages whose append returns a text mark are remembered in an array, and the
// refresh walks that array to update their saved state and drop those that need no further
// tracking.
G_DEFINE_TYPE(ContactChatPage, contact_chat_page, GTK_TYPE_BOX)

static guint close_signal;

static OutgoingStanza make_chat_stanza(Contact* contact, String text)
{
    OutgoingStanza stanza = {};
    stanza.kind = STANZA_CHAT;
    stanza.to = contact->bare_jid;
    stanza.text = text;
    return stanza;
}

// The second stanza has the same kind and recipient but empty text, so the measurement has the
// cost of the bare envelope beside that of the full message.
static ChatSize measure_chat(void* context, String text)
{
    ContactChatPage* page = (ContactChatPage*)context;
    return measure_outgoing_stanza(page->context, make_chat_stanza(page->contact, text),
                                   make_chat_stanza(page->contact, String{}));
}

// Until contact_add_message succeeds this handler owns the message and must free it on each early
// return; afterwards the contact holds it. Storing comes before sending because the outbox entry
// is tied to message->db_id, and the page adds the message last so that its mark reflects both
// steps.
static void contact_chat_page_send_handle(ChatView* chat_view, const char* text, ContactChatPage* page)
{
    ViewContext* context = page->context;
    Contact* contact = page->contact;
    ContactMessage* message = alloc_contact_message(0, contact->db_id, get_posix_time(),
                                                    session_get_account(context->session).bare_jid, to_string(text));
    OutgoingStanza stanza = make_chat_stanza(contact, message->body);
    // One the server would refuse is neither stored nor sent: the entry keeps its text.
    if (!session_check_stanza_size(context->session, stanza)) {
        show_send_refusal(GTK_WIDGET(page), "The message was not sent.",
                          session_get_last_send_error_text(context->session));
        dealloc_contact_message(message);
        return;
    }
    // Refused only without memory: then nothing is stored or sent, and the entry keeps its text.
    if (!contact_add_message(contact, message)) {
        dealloc_contact_message(message);
        return;
    }
    store_record(context->pending, context->db, PENDING_CONTACT_MESSAGE, message, contact);
    // Offline it waits in the queue, shown "(not sent)" until it goes.
    send_or_queue(context, stanza, OUTBOX_CHAT, message->db_id);
    contact_chat_page_add_message(page, message);
    chat_view_clear_entry(chat_view);
}

static void contact_chat_page_close_handle(ChatView* chat_view, ContactChatPage* page)
{
    g_signal_emit(page, close_signal, 0);
}

static void contact_chat_page_finalize(GObject* object)
{
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(object);
    g_array_unref(page->marked);
    G_OBJECT_CLASS(contact_chat_page_parent_class)->finalize(object);
}

static void contact_chat_page_class_init(ContactChatPageClass* klass)
{
    // Registers the ChatView type first, since the template can only build a child whose type name
    // GObject already knows.
    chat_view_get_type();
    G_OBJECT_CLASS(klass)->finalize = contact_chat_page_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/contact_chat_page.ui");
    gtk_widget_class_bind_template_child(widget_class, ContactChatPage, chat_view);
    gtk_widget_class_bind_template_callback(widget_class, contact_chat_page_send_handle);
    gtk_widget_class_bind_template_callback(widget_class, contact_chat_page_close_handle);
    close_signal = g_signal_new("close", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                nullptr, G_TYPE_NONE, 0);
}

static void contact_chat_page_init(ContactChatPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
    page->marked = g_array_new(FALSE, FALSE, sizeof(ShownMark));
    // These are borrowed shortcuts to the chat view's own widgets, valid only once the template
    // has been built above.
    page->send_button = page->chat_view->send_button;
    page->close_button = page->chat_view->close_button;
    page->chat_entry = page->chat_view->chat_entry;
    page->chat_text_view = page->chat_view->chat_text_view;
}

GtkWidget* contact_chat_page_new(ViewContext* context, Contact* contact)
{
    // Instance init runs inside this call, before context and contact are set, so nothing there
    // may use them.
    ContactChatPage* page = TESSEL_CONTACT_CHAT_PAGE(g_object_new(contact_chat_page_get_type(), nullptr));
    page->context = context;
    page->contact = contact;
    contact_chat_page_update_title(page);
    chat_view_set_measure(page->chat_view, measure_chat, page);
    for (u32 i = 0; i < contact->messages_count; i++) contact_chat_page_add_message(page, contact->messages[i]);
    return GTK_WIDGET(page);
}

void contact_chat_page_update_title(ContactChatPage* page)
{
    String name = get_contact_display_name(page->context->contacts, page->contact->bare_jid);
    ValidText valid = make_valid_text(name);
    // A negative size means the text ends at its NUL; otherwise exactly size bytes are copied. The
    // copy is made before valid is released.
    char* title = valid.size < 0 ? g_strdup(valid.data) : g_strndup(valid.data, valid.size);
    dealloc_valid_text(valid);
    chat_view_set_title(page->chat_view, title);
    g_free(title);
}

// A message counts as unread only if the contact wrote it, it is later than last_seen_time and the
// page is not seen. With last_seen_time 100, a time of 101 qualifies and 100 does not.
void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message)
{
    Contact* contact = page->contact;
    bool is_saved = message->db_id != 0 && !is_record_pending(page->context->pending, message);
    const char* mark = get_chat_record_mark(page->context, is_saved, OUTBOX_CHAT, message->db_id);
    // One that arrives while the page is seen is read as it comes: it moves no divider.
    bool is_unread = message->author == contact->bare_jid && message->time > contact->last_seen_time &&
                     !is_widget_seen(GTK_WIDGET(page));
    GtkTextMark* at = chat_view_append_message(page->chat_view, message->time,
                                               get_contact_display_name(page->context->contacts, message->author),
                                               message->body, mark, is_unread);
    if (at) {
        ShownMark shown = {message, at};
        g_array_append_val(page->marked, shown);
    }
}

void contact_chat_page_refresh_saved_state(ContactChatPage* page)
{
    // Runs backwards because removal shifts later entries down: removing index 1 of 3 moves entry
    // 2, already handled, into its place. An empty array skips the loop.
    for (u32 i = page->marked->len; i-- > 0;) {
        ShownMark* shown = &g_array_index(page->marked, ShownMark, i);
        ContactMessage* message = (ContactMessage*)shown->record;
        bool is_saved = message->db_id != 0 && !is_record_pending(page->context->pending, message);
        const char* mark = get_chat_record_mark(page->context, is_saved, OUTBOX_CHAT, message->db_id);
        // The returned mark replaces the old one, which must not be used again; null ends tracking
        // for this message.
        shown->at = chat_view_set_message_mark(page->chat_view, shown->at, mark);
        if (!shown->at) g_array_remove_index(page->marked, i);
    }
}
