// The procedure creation page: the user names a title and a contractor and begins the procedure.
#include "ui/procedure_creation_page.h"

#include <string.h>

#include "base/buffers.h"
#include "ui/account_check.h"
#include "ui/i18n.h"
#include "ui/widgets.h"
#include "xmpp/xmpp.h"

// Collects a title and a contractor's address and offers three actions on them as signals: begin,
// add the contact, show the profile. Changes of the entries set two validity flags: the
// contractor's flag governs its own two buttons, and Begin needs both. The account's own address,
// given through procedure_creation_page_set_own_jid, takes part in the contractor's check, so that
// check runs again whenever the address is set.
G_DEFINE_TYPE(ProcedureCreationPage, procedure_creation_page, GTK_TYPE_BOX)

enum {
    PROCEDURE_CREATION_PAGE_BEGIN,
    PROCEDURE_CREATION_PAGE_ADD_CONTACT,
    PROCEDURE_CREATION_PAGE_SHOW_PROFILE,
    PROCEDURE_CREATION_PAGE_N_SIGNALS
};
// Indexed by the enum above and filled in by procedure_creation_page_class_init.
static guint procedure_creation_page_signals[PROCEDURE_CREATION_PAGE_N_SIGNALS];

// Has to be called after either flag changes; nothing else here touches Begin's sensitivity.
static void procedure_creation_page_update_begin_button(ProcedureCreationPage* page)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->begin_button), page->is_title_valid && page->is_contractor_valid);
}

// The one place that decides on the contractor: it sets the flag, the status, both contractor
// buttons and Begin together, so they can't disagree. It reads the entry itself, so it can be
// called without a change of the text.
static void procedure_creation_page_validate_contractor(ProcedureCreationPage* page)
{
    const char* contractor = gtk_entry_get_text(page->contractor_entry);
    // No procedure with oneself: the other side would be this same account.
    bool is_own = page->own_jid && strcmp(contractor, page->own_jid) == 0;
    // One's own address is a well-formed bare JID, so it passes the first test and is refused by
    // the second. While own_jid is null, is_own is false and only the form of the address counts.
    page->is_contractor_valid = is_bare_jid(to_string(contractor)) && !is_own;
    // Begin and the contractor's buttons stay off for such a contractor; the page says why.
    const char* problem = is_own ? _("The contractor is another person: this is your own account")
                                 : get_account_problem(contractor);
    // Written on every call, so the message for an earlier text doesn't outlive it.
    gtk_label_set_text(page->status_label, problem);
    gtk_widget_set_sensitive(GTK_WIDGET(page->contractor_add_button), page->is_contractor_valid);
    gtk_widget_set_sensitive(GTK_WIDGET(page->contractor_vcard_button), page->is_contractor_valid);
    procedure_creation_page_update_begin_button(page);
}

// Connected by the template, which passes the page as the user data.
static void procedure_creation_page_title_entry_changed_handle(GtkEditable* editable,
                                                               ProcedureCreationPage* page)
{
    // A title of three spaces is refused, while " Roof " is accepted and later passed on with its
    // spaces.
    page->is_title_valid = cstr_has_non_whitespace(gtk_entry_get_text(page->title_entry));
    procedure_creation_page_update_begin_button(page);
}

static void procedure_creation_page_contractor_entry_changed_handle(GtkEditable* editable,
                                                                    ProcedureCreationPage* page)
{
    procedure_creation_page_validate_contractor(page);
}

// Passes the text on without testing it: the test is the one in
// procedure_creation_page_validate_contractor, which sets this button's sensitivity. The same
// holds for the profile button below.
static void procedure_creation_page_contractor_add_button_handle(GtkButton* button,
                                                                 ProcedureCreationPage* page)
{
    const char* contractor = gtk_entry_get_text(page->contractor_entry);
    g_signal_emit(page, procedure_creation_page_signals[PROCEDURE_CREATION_PAGE_ADD_CONTACT], 0, contractor);
}

static void procedure_creation_page_contractor_vcard_button_handle(GtkButton* button,
                                                                   ProcedureCreationPage* page)
{
    const char* contractor = gtk_entry_get_text(page->contractor_entry);
    g_signal_emit(page, procedure_creation_page_signals[PROCEDURE_CREATION_PAGE_SHOW_PROFILE], 0, contractor);
}

static void procedure_creation_page_begin_button_handle(GtkButton* button, ProcedureCreationPage* page)
{
    // Emptied before the signal, so that a status written while the handlers run stays. The
    // entries are left as they are.
    gtk_label_set_text(page->status_label, "");
    const char* title = gtk_entry_get_text(page->title_entry);
    const char* contractor = gtk_entry_get_text(page->contractor_entry);
    // GTK copies both texts for the handlers, so a handler may empty the entries.
    g_signal_emit(page, procedure_creation_page_signals[PROCEDURE_CREATION_PAGE_BEGIN], 0, title, contractor);
}

// own_jid is the one allocation the page frees itself; it may still be null, which g_clear_pointer
// accepts. The parent's finalize must be called, and last, as it goes on to release the rest of
// the object.
static void procedure_creation_page_finalize(GObject* object)
{
    ProcedureCreationPage* page = TESSEL_PROCEDURE_CREATION_PAGE(object);
    g_clear_pointer(&page->own_jid, g_free);
    G_OBJECT_CLASS(procedure_creation_page_parent_class)->finalize(object);
}

static void procedure_creation_page_class_init(ProcedureCreationPageClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = procedure_creation_page_finalize;
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    // The children and handlers bound below are matched with the template by name, so renaming one
    // here means renaming it there.
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/procedure_creation_page.ui");
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, title_entry);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, status_label);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, contractor_entry);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, contractor_add_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, contractor_vcard_button);
    gtk_widget_class_bind_template_child(widget_class, ProcedureCreationPage, begin_button);
    gtk_widget_class_bind_template_callback(widget_class, procedure_creation_page_title_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class,
                                            procedure_creation_page_contractor_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class,
                                            procedure_creation_page_contractor_add_button_handle);
    gtk_widget_class_bind_template_callback(widget_class,
                                            procedure_creation_page_contractor_vcard_button_handle);
    gtk_widget_class_bind_template_callback(widget_class, procedure_creation_page_begin_button_handle);

    GType type = G_TYPE_FROM_CLASS(klass);
    // The strings are the title, then the contractor; handlers receive them in this order between
    // the page and their user data.
    procedure_creation_page_signals[PROCEDURE_CREATION_PAGE_BEGIN] =
        g_signal_new("begin", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                     G_TYPE_STRING, G_TYPE_STRING);
    procedure_creation_page_signals[PROCEDURE_CREATION_PAGE_ADD_CONTACT] = g_signal_new(
        "add-contact", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
    procedure_creation_page_signals[PROCEDURE_CREATION_PAGE_SHOW_PROFILE] = g_signal_new(
        "show-profile", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
}

// Creates the children and connects the handlers, so it has to run before any function that reads
// an entry or sets the status.
static void procedure_creation_page_init(ProcedureCreationPage* page)
{
    gtk_widget_init_template(GTK_WIDGET(page));
}

// The button still belongs to the page; the caller gets no reference of its own.
GtkWidget* procedure_creation_page_get_contractor_vcard_button(ProcedureCreationPage* page)
{
    return GTK_WIDGET(page->contractor_vcard_button);
}

// Keeps a copy of the address. Null is accepted and turns the own-account test off, since g_strdup
// returns null for it.
void procedure_creation_page_set_own_jid(ProcedureCreationPage* page, const char* bare_jid)
{
    g_free(page->own_jid);
    page->own_jid = g_strdup(bare_jid);
    // A contractor typed before the account was known may be the account itself.
    procedure_creation_page_validate_contractor(page);
}
