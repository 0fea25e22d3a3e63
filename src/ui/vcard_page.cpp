// The vCard page: a public profile shown as eight labelled fields: entries for the own profile,
// labels for another's.
#include "ui/vcard_page.h"

struct VCardPage {
    GtkBin parent;
    GtkLabel* title_label;
    GtkButton* save_button;
    GtkButton* close_button;
    GtkEntry* fullname_entry;
    GtkEntry* role_entry;
    GtkEntry* organization_entry;
    GtkEntry* email_entry;
    GtkEntry* telephone_entry;
    GtkEntry* url_entry;
    GtkEntry* work_street_entry;
    GtkEntry* key_entry;
    GtkStack* fullname_stack;
    GtkLabel* fullname_label;
    GtkStack* role_stack;
    GtkLabel* role_label;
    GtkStack* organization_stack;
    GtkLabel* organization_label;
    GtkStack* email_stack;
    GtkLabel* email_label;
    GtkStack* telephone_stack;
    GtkLabel* telephone_label;
    GtkStack* url_stack;
    GtkLabel* url_label;
    GtkStack* work_street_stack;
    GtkLabel* work_street_label;
    GtkStack* key_stack;
    GtkLabel* key_label;
    GtkLabel* status_label;
};
// GObject casts between a type and its parent, so the parent's record has to come first, here and
// in VCardPage.
struct VCardPageClass {
    GtkBinClass parent_class;
};

// Defines vcard_page_get_type and expects vcard_page_init and vcard_page_class_init under exactly
// these names.
G_DEFINE_TYPE(VCardPage, vcard_page, GTK_TYPE_BIN)

enum { VCARD_PAGE_SAVE, VCARD_PAGE_CLOSE, VCARD_PAGE_N_SIGNALS };
static guint vcard_page_signals[VCARD_PAGE_N_SIGNALS];

// The entries in the order the page shows them.
static void get_entries(VCardPage* page, GtkEntry** entries)
{
    entries[0] = page->fullname_entry;
    entries[1] = page->role_entry;
    entries[2] = page->organization_entry;
    entries[3] = page->email_entry;
    entries[4] = page->telephone_entry;
    entries[5] = page->url_entry;
    entries[6] = page->work_street_entry;
    entries[7] = page->key_entry;
}

// Each field's stack (its entry or its label shown) and label, in the same order.
static void get_fields(VCardPage* page, GtkStack** stacks, GtkLabel** labels)
{
    stacks[0] = page->fullname_stack;
    labels[0] = page->fullname_label;
    stacks[1] = page->role_stack;
    labels[1] = page->role_label;
    stacks[2] = page->organization_stack;
    labels[2] = page->organization_label;
    stacks[3] = page->email_stack;
    labels[3] = page->email_label;
    stacks[4] = page->telephone_stack;
    labels[4] = page->telephone_label;
    stacks[5] = page->url_stack;
    labels[5] = page->url_label;
    stacks[6] = page->work_street_stack;
    labels[6] = page->work_street_label;
    stacks[7] = page->key_stack;
    labels[7] = page->key_label;
}

// Connected by the template, which passes the page as the user data.
static void vcard_page_entry_changed_handle(GtkEditable* entry, VCardPage* page)
{
    // The text is not compared with the one loaded, so an edit undone by hand leaves Save
    // sensitive.
    gtk_widget_set_sensitive(GTK_WIDGET(page->save_button), TRUE);
}

static void vcard_page_save_button_clicked_handle(GtkButton* button, VCardPage* page)
{
    g_signal_emit(page, vcard_page_signals[VCARD_PAGE_SAVE], 0);
}

static void vcard_page_close_button_clicked_handle(GtkButton* button, VCardPage* page)
{
    g_signal_emit(page, vcard_page_signals[VCARD_PAGE_CLOSE], 0);
}

static void vcard_page_class_init(VCardPageClass* klass)
{
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template_from_resource(widget_class, "/org/mornix/tessel/vcard_page.ui");
    gtk_widget_class_bind_template_child(widget_class, VCardPage, title_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, save_button);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, close_button);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, fullname_entry);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, role_entry);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, organization_entry);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, email_entry);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, telephone_entry);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, url_entry);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, work_street_entry);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, key_entry);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, fullname_stack);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, fullname_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, role_stack);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, role_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, organization_stack);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, organization_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, email_stack);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, email_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, telephone_stack);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, telephone_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, url_stack);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, url_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, work_street_stack);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, work_street_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, key_stack);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, key_label);
    gtk_widget_class_bind_template_child(widget_class, VCardPage, status_label);
    gtk_widget_class_bind_template_callback(widget_class, vcard_page_entry_changed_handle);
    gtk_widget_class_bind_template_callback(widget_class, vcard_page_save_button_clicked_handle);
    gtk_widget_class_bind_template_callback(widget_class, vcard_page_close_button_clicked_handle);

    GType type = G_TYPE_FROM_CLASS(klass);
    vcard_page_signals[VCARD_PAGE_SAVE] =
        g_signal_new("save", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
    vcard_page_signals[VCARD_PAGE_CLOSE] =
        g_signal_new("close", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void vcard_page_init(VCardPage* page)
{
    // Creates the children and fills the widget pointers of the struct, so nothing may use them
    // before this.
    gtk_widget_init_template(GTK_WIDGET(page));
}

void vcard_page_set_title(VCardPage* page, String title)
{
    // The label needs a NUL at the end, which a String need not have. It keeps its own copy, so
    // this one can go at once.
    char* text = alloc_cstr(title);
    gtk_label_set_text(page->title_label, text);
    dealloc_cstr(text);
}

void vcard_page_set_vcard(VCardPage* page, VCard vcard)
{
    const char* texts[8] = {vcard.fullname, vcard.role,      vcard.organization, vcard.email,
                            vcard.telephone, vcard.url, vcard.work_street,  vcard.key};
    GtkEntry* entries[8];
    GtkStack* stacks[8];
    GtkLabel* labels[8];
    get_entries(page, entries);
    get_fields(page, stacks, labels);
    for (u32 i = 0; i < 8; i++) {
        gtk_entry_set_text(entries[i], texts[i] ? texts[i] : "");
        gtk_label_set_text(labels[i], texts[i] ? texts[i] : "");
    }
    gtk_widget_set_sensitive(GTK_WIDGET(page->save_button), FALSE);
}

void vcard_page_clear_vcard(VCardPage* page)
{
    vcard_page_set_vcard(page, VCard{});
}

// Another's profile is read, not edited: labels (selectable, for copying), and no Save.
void vcard_page_set_editable(VCardPage* page, bool editable)
{
    GtkEntry* entries[8];
    GtkStack* stacks[8];
    GtkLabel* labels[8];
    get_entries(page, entries);
    get_fields(page, stacks, labels);
    for (u32 i = 0; i < 8; i++) {
        gtk_widget_set_can_focus(GTK_WIDGET(entries[i]), editable);
        gtk_editable_set_editable(GTK_EDITABLE(entries[i]), editable);
        gtk_widget_set_visible(GTK_WIDGET(entries[i]), editable);
        gtk_stack_set_visible_child_name(stacks[i], editable ? "entry" : "label");
    }
    gtk_widget_set_visible(GTK_WIDGET(page->save_button), editable);
}

VCard vcard_page_get_vcard(VCardPage* page)
{
    VCard vcard = {};
    // An empty entry gives "" and never null, so a field that was null when shown comes back as
    // "".
    vcard.fullname = (char*)gtk_entry_get_text(page->fullname_entry);
    vcard.role = (char*)gtk_entry_get_text(page->role_entry);
    vcard.email = (char*)gtk_entry_get_text(page->email_entry);
    vcard.telephone = (char*)gtk_entry_get_text(page->telephone_entry);
    vcard.url = (char*)gtk_entry_get_text(page->url_entry);
    vcard.organization = (char*)gtk_entry_get_text(page->organization_entry);
    vcard.work_street = (char*)gtk_entry_get_text(page->work_street_entry);
    vcard.key = (char*)gtk_entry_get_text(page->key_entry);
    return vcard;
}

void vcard_page_set_save_sensitive(VCardPage* page, bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(page->save_button), sensitive);
}

void vcard_page_set_status(VCardPage* page, const char* text)
{
    gtk_label_set_text(page->status_label, text ? text : "");
    gtk_widget_set_visible(GTK_WIDGET(page->status_label), text && text[0]);
}

const char* vcard_page_get_status(VCardPage* page)
{
    return gtk_label_get_text(page->status_label);
}
