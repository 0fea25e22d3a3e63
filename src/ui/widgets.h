// What the widget units share: the cast macros of the program's widget types and small GTK helpers.
#pragma once

#include <gtk/gtk.h>

#include "base/buffers.h"

// ---- Cast macros of the program's widget types ---------------------------------------------------
#define TESSEL_APP(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), app_get_type(), App))
#define TESSEL_APP_WINDOW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), app_window_get_type(), AppWindow))
#define TESSEL_LOGIN_PAGE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), login_page_get_type(), LoginPage))
#define TESSEL_REGISTRATION_PAGE(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), registration_page_get_type(), RegistrationPage))
#define TESSEL_PROCEDURE_CREATION_PAGE(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), procedure_creation_page_get_type(), ProcedureCreationPage))
#define TESSEL_CLAUSE_CHAT_PAGE(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), clause_chat_page_get_type(), ClauseChatPage))
#define TESSEL_VCARD_PAGE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), vcard_page_get_type(), VCardPage))
#define TESSEL_PROCEDURE_LIST_ITEM(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), procedure_list_item_get_type(), ProcedureListItem))
#define TESSEL_CONTACT_CHAT_PAGE(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), contact_chat_page_get_type(), ContactChatPage))
#define TESSEL_CONTACT_LIST_ITEM(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), contact_list_item_get_type(), ContactListItem))
#define TESSEL_CLAUSE_REVISION_LIST_ITEM(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), clause_revision_list_item_get_type(), ClauseRevisionListItem))
#define TESSEL_CLAUSE_VIEW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), clause_view_get_type(), ClauseView))
#define TESSEL_CHAT_VIEW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), chat_view_get_type(), ChatView))
#define TESSEL_PROCEDURE_VIEW(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), procedure_view_get_type(), ProcedureView))

// Text a GTK buffer takes: the bytes themselves when they are UTF-8, a repaired copy otherwise (GTK
// refuses invalid UTF-8, and received text need not be valid).
struct ValidText {
    const char* data;
    gint size;  // -1: NUL-terminated
    gchar* repaired;  // owned, or null
};
ValidText make_valid_text(String text);
void dealloc_valid_text(ValidText text);

// The whole text of a buffer (g_free it).
char* gtk_text_buffer_get_all_text(GtkTextBuffer* text_buffer);
// Sets a label from a String that need not end with NUL.
void set_label_string(GtkLabel* label, String text);

// Tells the user that a step was not sent because the server would refuse it: a dialog over the
// widget's window with `what` ("The revision was not sent.") and the session's reason (the size and
// the server's limit). It goes when closed.
void show_send_refusal(GtkWidget* widget, const char* what, const char* reason);
