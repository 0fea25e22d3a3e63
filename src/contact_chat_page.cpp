// contact_chat_page: stand-in definitions until the unit is written.
#include "app_window.h"
#include "contact_chat_page.h"

GType contact_chat_page_get_type() { return {}; }
GtkWidget* contact_chat_page_new(Contact* contact) { return {}; }
void contact_chat_page_add_message(ContactChatPage* page, ContactMessage* message) {}
