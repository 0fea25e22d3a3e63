// The Contacts tab's bar: Add (a popover for the address and an optional name, which also renames a
// contact), and a bar that tells what the server refused.
#include "ui/contacts_toolbar.h"

#include <string.h>

#include "ui/i18n.h"

// Shows one popover form that serves both adding and renaming, and an error bar below no
// particular contact. The is_renaming flag decides which signal the confirm button emits, with the
// trimmed address and name; the toolbar itself sends nothing. Whoever handles the signal answers
// by calling back, either to put an error in the form or to close it. The flag is cleared whenever
// the popover closes, so that a later Add starts from an empty form.
struct ContactsToolbar {
    GtkBox parent;
    bool is_renaming;  // the popover renames the contact its address entry shows

    GtkMenuButton* add_button;
    GtkInfoBar* error_bar;
    GtkLabel* error_label;
    GtkPopover* edit_popover;
    GtkLabel* edit_title_label;
    GtkEntry* jid_entry;
    GtkEntry* name_entry;
    GtkLabel* edit_error_label;
    GtkButton* confirm_button;
};
struct ContactsToolbarClass {
    GtkBoxClass parent_class;
};

G_DEFINE_TYPE(ContactsToolbar, contacts_toolbar, GTK_TYPE_BOX)

enum { CONTACTS_TOOLBAR_ADD_CONTACT, CONTACTS_TOOLBAR_RENAME_CONTACT, CONTACTS_TOOLBAR_N_SIGNALS };
// Filled in by class_init and indexed by the enum above.
static guint contacts_toolbar_signals[CONTACTS_TOOLBAR_N_SIGNALS];

// Undoes all that a rename changes in the form: the flag, the title, the button's label and the
// locked address entry.
static void show_add_form(ContactsToolbar* toolbar)
{
    toolbar->is_renaming = false;
    gtk_label_set_text(toolbar->edit_title_label, _("Add a Contact"));
    gtk_button_set_label(toolbar->confirm_button, _("_Add"));
    gtk_widget_set_sensitive(GTK_WIDGET(toolbar->jid_entry), TRUE);
    gtk_entry_set_text(toolbar->jid_entry, "");
    gtk_entry_set_text(toolbar->name_entry, "");
    contacts_toolbar_set_edit_error(toolbar, nullptr);
}

// Add opens a fresh form; the default button is the popover's.
static void contacts_toolbar_add_button_toggled_handle(GtkToggleButton* button, ContactsToolbar* toolbar)
{
    // The signal comes for closing as well as opening; only opening prepares the form.
    if (!gtk_toggle_button_get_active(button)) return;
    // During a rename the fields already hold the contact's address and name, and resetting them
    // would lose both.
    if (!toolbar->is_renaming) show_add_form(toolbar);
    gtk_widget_grab_default(GTK_WIDGET(toolbar->confirm_button));
    gtk_widget_grab_focus(GTK_WIDGET(toolbar->is_renaming ? toolbar->name_entry : toolbar->jid_entry));
}

// An error speaks of the text as it was, so it goes at the first edit.
static void contacts_toolbar_entry_changed_handle(GtkEditable* editable, ContactsToolbar* toolbar)
{
    contacts_toolbar_set_edit_error(toolbar, nullptr);
}

static void contacts_toolbar_confirm_button_clicked_handle(GtkButton* button, ContactsToolbar* toolbar)
{
    char* jid = g_strstrip(g_strdup(gtk_entry_get_text(toolbar->jid_entry)));
    char* name = g_strstrip(g_strdup(gtk_entry_get_text(toolbar->name_entry)));
    // Only a quick check for a missing '@'. The window's add handler checks the whole form of the
    // address and puts its refusal in the same label.
    if (!strchr(jid, '@')) {
        contacts_toolbar_set_edit_error(toolbar, _("The address needs an '@', as in name@example.org."));
    } else {
        guint signal = toolbar->is_renaming ? CONTACTS_TOOLBAR_RENAME_CONTACT : CONTACTS_TOOLBAR_ADD_CONTACT;
        // The handlers run before this returns, so both strings may be freed right after. The
        // popover isn't closed here, which lets a handler keep it open with an error.
        g_signal_emit(toolbar, contacts_toolbar_signals[signal], 0, jid, name);
    }
    g_free(jid);
    g_free(name);
}

static void contacts_toolbar_error_bar_response_handle(GtkInfoBar* bar, gint response, ContactsToolbar* toolbar)
{
    contacts_toolbar_show_error(toolbar, nullptr);
}

// A rename ends with the popover: the next Add is an add again.
static void contacts_toolbar_edit_popover_closed_handle(GtkPopover* popover, ContactsToolbar* toolbar)
{
    // Also reached when the user dismisses the popover with Escape or a click elsewhere, where
    // contacts_toolbar_close_edit isn't called.
    toolbar->is_renaming = false;
}

static void contacts_toolbar_class_init(ContactsToolbarClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/contacts_toolbar.ui");
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, add_button);
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, error_bar);
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, error_label);
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, edit_popover);
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, edit_title_label);
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, jid_entry);
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, name_entry);
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, edit_error_label);
    gtk_widget_class_bind_template_child(widget_class, ContactsToolbar, confirm_button);
    gtk_widget_class_bind_template_callback(widget_class, contacts_toolbar_add_button_toggled_handle);
    gtk_widget_class_bind_template_callback(widget_class, contacts_toolbar_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, contacts_toolbar_confirm_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, contacts_toolbar_error_bar_response_handle);
    GType type = G_TYPE_FROM_CLASS(klass);
    // Both signals carry two strings, the address and the name, and return nothing; a handler
    // reports back through the toolbar's functions.
    contacts_toolbar_signals[CONTACTS_TOOLBAR_ADD_CONTACT] = g_signal_new(
        "add-contact", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_STRING);
    contacts_toolbar_signals[CONTACTS_TOOLBAR_RENAME_CONTACT] =
        g_signal_new("rename-contact", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                     G_TYPE_STRING, G_TYPE_STRING);
}

static void contacts_toolbar_init(ContactsToolbar* toolbar)
{
    // Must come first: the popover and the button used below are null until the template is built.
    gtk_widget_init_template(GTK_WIDGET(toolbar));
    g_signal_connect(toolbar->edit_popover, "closed", G_CALLBACK(contacts_toolbar_edit_popover_closed_handle), toolbar);
    gtk_popover_set_default_widget(toolbar->edit_popover, GTK_WIDGET(toolbar->confirm_button));
}

void contacts_toolbar_begin_rename(ContactsToolbar* toolbar, String bare_jid, String name)
{
    show_add_form(toolbar);
    // Set after show_add_form, which clears it, and before the popover opens, so that the form
    // isn't taken for an add.
    toolbar->is_renaming = true;
    char* jid_text = g_strndup(bare_jid.data, bare_jid.size);
    char* name_text = g_strndup(name.data, name.size);
    char* title = g_strdup_printf(_("Rename %s"), jid_text);
    gtk_label_set_text(toolbar->edit_title_label, title);
    gtk_button_set_label(toolbar->confirm_button, _("_Rename"));
    gtk_entry_set_text(toolbar->jid_entry, jid_text);
    // The address is fixed, so the rename goes to the contact it was begun for; only the name can
    // be edited.
    gtk_widget_set_sensitive(GTK_WIDGET(toolbar->jid_entry), FALSE);
    gtk_entry_set_text(toolbar->name_entry, name_text);
    contacts_toolbar_set_edit_error(toolbar, nullptr);
    g_free(title);
    g_free(name_text);
    g_free(jid_text);
    gtk_popover_popup(toolbar->edit_popover);
    // Done after the popup, as the entry can take the keyboard focus only once it is shown.
    gtk_widget_grab_focus(GTK_WIDGET(toolbar->name_entry));
}

// Null and "" both hide the label.
void contacts_toolbar_set_edit_error(ContactsToolbar* toolbar, const char* text)
{
    gtk_label_set_text(toolbar->edit_error_label, text ? text : "");
    gtk_widget_set_visible(GTK_WIDGET(toolbar->edit_error_label), text && text[0]);
}

void contacts_toolbar_close_edit(ContactsToolbar* toolbar)
{
    gtk_popover_popdown(toolbar->edit_popover);
    // Cleared here as well, so the form's mode doesn't depend on when the "closed" signal comes.
    toolbar->is_renaming = false;
}

void contacts_toolbar_show_error(ContactsToolbar* toolbar, const char* text)
{
    gtk_label_set_text(toolbar->error_label, text ? text : "");
    gtk_widget_set_visible(GTK_WIDGET(toolbar->error_bar), text && text[0]);
}

// Never null: a hidden bar gives "". The text belongs to the label and is valid only until the
// next contacts_toolbar_show_error.
const char* contacts_toolbar_get_error(ContactsToolbar* toolbar)
{
    return gtk_widget_get_visible(GTK_WIDGET(toolbar->error_bar)) ? gtk_label_get_text(toolbar->error_label) : "";
}
