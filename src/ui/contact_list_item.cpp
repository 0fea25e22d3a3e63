// The row of a contact in the main window's contacts list: bare JID, presence word and icon.
#include "ui/contact_list_item.h"

#include "base/tessel.h"
#include "ui/i18n.h"
#include "ui/unread_marks.h"
#include "ui/widgets.h"

// Builds a contact's row from a template, then fills it: the constructor shows the bare JID and
// status at once and hangs a menu whose entries carry that JID to the window's actions. The
// setters then each change one part of the row (name, presence, unread badge, pending mark) and
// write nothing back to the Contact. The row keeps the Contact pointer without owning it, and the
// name setter reads the JID through it, so the contact has to outlive the row.
struct ContactListItemClass {
    GtkBoxClass parent_class;
};

G_DEFINE_TYPE(ContactListItem, contact_list_item, GTK_TYPE_BOX)

static void contact_list_item_class_init(ContactListItemClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/contact_list_item.ui");
    gtk_widget_class_bind_template_child(widget_class, ContactListItem, icon_image);
    gtk_widget_class_bind_template_child(widget_class, ContactListItem, name_label);
    gtk_widget_class_bind_template_child(widget_class, ContactListItem, status_label);
    gtk_widget_class_bind_template_child(widget_class, ContactListItem, menu_button);
    gtk_widget_class_bind_template_child(widget_class, ContactListItem, unread_label);
    gtk_widget_class_bind_template_child(widget_class, ContactListItem, pending_label);
}

static void contact_list_item_init(ContactListItem* item)
{
    // Fills the bound child pointers, so the setters can use them as soon as g_object_new returns.
    gtk_widget_init_template(GTK_WIDGET(item));
}

GtkWidget* contact_list_item_new(Contact* contact)
{
    ContactListItem* item = TESSEL_CONTACT_LIST_ITEM(g_object_new(contact_list_item_get_type(), nullptr));
    item->contact = contact;
    set_label_string(item->name_label, contact->bare_jid);
    contact_list_item_set_status(item, contact->status);
    // The window's actions, each on the contact's bare JID.
    GMenu* menu = g_menu_new();
    // A string variant needs valid UTF-8 ending in a null byte. The JID is a pointer with a size,
    // so it is made valid first and then copied by g_strndup, which adds the terminator.
    ValidText jid = make_valid_text(contact->bare_jid);
    char* jid_text = g_strndup(jid.data, jid.size);
    dealloc_valid_text(jid);
    const char* labels[] = {_("_Profile"), _("_Rename…"), _("Re_move")};
    const char* actions[] = {"win.show-profile", "win.rename-contact", "win.remove-contact"};
    for (u32 i = 0; i < 3; i++) {
        GMenuItem* menu_item = g_menu_item_new(labels[i], nullptr);
        // The new variant is floating and the menu item takes it over, so it needs no unref here.
        // It holds its own copy of the text, which is why one jid_text serves all three items.
        g_menu_item_set_action_and_target_value(menu_item, actions[i], g_variant_new_string(jid_text));
        g_menu_append_item(menu, menu_item);
        g_object_unref(menu_item);
    }
    g_free(jid_text);
    gtk_menu_button_set_menu_model(item->menu_button, G_MENU_MODEL(menu));
    g_object_unref(menu);
    return GTK_WIDGET(item);
}

// Matches the three known words exactly. Any other word, say "away", is shown untranslated and
// logged, and the icon stays as it was before the call.
void contact_list_item_set_status(ContactListItem* item, String status)
{
    // The stored word stays as it is; the label shows it in the user's language.
    if (status == "unavailable") {
        gtk_label_set_text(item->status_label, _("unavailable"));
        gtk_image_set_from_icon_name(item->icon_image, "user-offline-symbolic", GTK_ICON_SIZE_BUTTON);
    } else if (status == "available") {
        gtk_label_set_text(item->status_label, _("available"));
        gtk_image_set_from_icon_name(item->icon_image, "user-available-symbolic", GTK_ICON_SIZE_BUTTON);
    } else if (status == "unknown") {
        // Offline: the window can't know anyone's presence until the server tells it again.
        gtk_label_set_text(item->status_label, _("unknown"));
        gtk_image_set_from_icon_name(item->icon_image, "dialog-question-symbolic", GTK_ICON_SIZE_BUTTON);
    } else {
        set_label_string(item->status_label, status);
        console_log("Warning: Unsupported contact list item status '%.*s' was set given.\n", (int)status.size,
                    status.data);
    }
}

void contact_list_item_set_name(ContactListItem* item, String name)
{
    set_label_string(item->name_label, name);
    // The bare JID stays at hand beside the name the user gave.
    ValidText jid = make_valid_text(item->contact->bare_jid);
    char* tooltip = g_strndup(jid.data, jid.size);
    dealloc_valid_text(jid);
    gtk_widget_set_tooltip_text(GTK_WIDGET(item->name_label), tooltip);
    g_free(tooltip);
}

void contact_list_item_set_unread(ContactListItem* item, u32 count)
{
    set_unread_badge(item->unread_label, item->name_label, count);
}

// Null both empties and hides the label, so no old mark is left behind it.
void contact_list_item_set_pending(ContactListItem* item, const char* mark)
{
    gtk_label_set_text(item->pending_label, mark ? mark : "");
    gtk_widget_set_visible(GTK_WIDGET(item->pending_label), mark != nullptr);
}
