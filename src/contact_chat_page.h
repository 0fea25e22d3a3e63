// The chat page of one contact.
#pragma once

#include <gtk/gtk.h>

#include "contacts.h"

GType contact_chat_page_get_type();
GtkWidget* contact_chat_page_new(Contact* contact);
void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message);
