// Console and dumpers, the poster in front of the GUI idle queue, time and text-buffer helpers, cast macros.
#pragma once

#include "base/buffers.h"

// ---- The GUI idle queue -------------------------------------------------------------------------
// Every record a thread hands to the GUI thread goes through post_to_gui. The handler runs once on
// the GUI thread and owns the record. Tests replace gui_poster to collect or run records directly.
typedef int (*GuiHandler)(void* record);
typedef void (*GuiPoster)(GuiHandler handler, void* record);
extern GuiPoster gui_poster;
void post_to_gui(GuiHandler handler, void* record);
void post_to_gui_with_idle(GuiHandler handler, void* record);

// ---- Console ------------------------------------------------------------------------------------
// Each console line goes to standard output in the calling thread and, through post_to_gui, to the
// console text buffer on the GUI thread.
struct ConsoleText {
    String text;  // owned; released by _console_put_gdk_thread
};
int _console_put_gdk_thread(void* console_text);

// Takes ownership of an allocated text.
void _console_put(String text);

void console_put(String text);
void console_put(const char* text);
void console_put(char c);
void console_put_repeat(String text, u32 n);
void console_put_repeat(const char* text, u32 n);
void console_log(const char* format, ...);

void _console_put(String name, const char* value);
void _console_put(String name, void* value);
void _console_put(String name, u32 value);
void _console_put(String name, u64 value);
void _console_put(String name, s32 value);
void _console_put(String name, String value);

// Dumps an expression under its own text as the name.
#define console_dump(expression) _console_put(STRING_LITERAL(#expression), (expression))

// The console's text buffer on the GUI thread; null until the application makes it.
struct _GtkTextBuffer;
extern struct _GtkTextBuffer* _console_text_buffer;

// ---- Utilities ----------------------------------------------------------------------------------
typedef s64 (*PosixClock)();
extern PosixClock posix_clock;  // tests set a clock of their own
s64 get_posix_time();
char* gtk_text_buffer_get_all_text(struct _GtkTextBuffer* text_buffer);

// ---- Cast macros of the program's widget types (expanded only where GTK is included) ------------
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
#define TESSEL_PROCEDURE_VIEW(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), procedure_view_get_type(), ProcedureView))
