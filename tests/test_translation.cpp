// The German translation in real windows (ctest sets LC_ALL=C.UTF-8 LANGUAGE=de), and English again
// once the locale is C: the pages' templates, and the bars, lists and views the window fills from code.
#include <gtest/gtest.h>
#include <locale.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include "gui_harness.h"
#include "model/contacts.h"
#include "store/db.h"
#include "ui/app_window_parts.h"
#include "ui/contact_list_item.h"
#include "ui/i18n.h"
#include "ui/login_page.h"
#include "ui/procedure_view.h"
#include "ui/registration_page.h"
#include "ui/vcard_page.h"

// The texts a user reads first, on three pages: labels of buttons and of fields, and placeholders.
struct ShownText {
    const char* english;
    const char* german;
};
static const ShownText SHOWN_TEXTS[] = {
    {"_Login", "_Anmelden"},
    {"_Register", "_Registrieren"},
    {"Re_member password", "Passwort _merken"},
    {"_Cancel", "Abbre_chen"},
    {"account", "Konto"},
    {"password", "Passwort"},
    {"password (again)", "Passwort (wiederholen)"},
    {"Occupation:", "Beruf:"},
    {"Public key:", "Öffentlicher Schlüssel:"},
    {"_Save", "_Speichern"},
};

// Every label text, button label and entry placeholder under a window (hidden pages included).
static std::vector<std::string> shown_texts(AppWindow* window)
{
    std::vector<std::string> texts;
    for (GtkWidget* w : find_widgets(GTK_WIDGET(window), GTK_TYPE_WIDGET)) {
        if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) texts.push_back(gtk_button_get_label(GTK_BUTTON(w)));
        else if (GTK_IS_LABEL(w)) texts.push_back(gtk_label_get_label(GTK_LABEL(w)));
        else if (GTK_IS_ENTRY(w) && gtk_entry_get_placeholder_text(GTK_ENTRY(w)))
            texts.push_back(gtk_entry_get_placeholder_text(GTK_ENTRY(w)));
    }
    return texts;
}

static bool has_text(const std::vector<std::string>& texts, const char* text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(TranslationTest, TheWindowIsGermanUnderLanguageDeAndEnglishInTheCLocale)
{
    ASSERT_STREQ(getenv("LANGUAGE"), "de") << "run through ctest (LC_ALL=C.UTF-8 LANGUAGE=de)";
    init_translation();
    harness_init();
    EXPECT_STREQ(get_translation_dir(), getenv("TESSEL_LOCALEDIR"));

    AppWindow* window = harness_new_window();
    std::vector<std::string> texts = shown_texts(window);
    for (const ShownText& t : SHOWN_TEXTS) {
        EXPECT_TRUE(has_text(texts, t.german)) << t.german;
        EXPECT_FALSE(has_text(texts, t.english)) << t.english;
    }
    // The login page as a user meets it: German button labels and placeholders.
    EXPECT_TRUE(find_button(GTK_WIDGET(window->login_page), "_Anmelden"));
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(login_entry(window, 0))), "Konto");
    // A text set from code goes through the same catalogue.
    EXPECT_STREQ(_("Incorrect account format"), "Ungültiges Kontoformat");
    take_screenshot((harness_workdir() + "/login-page-de.png").c_str());
    gtk_widget_destroy(GTK_WIDGET(window));

    // In the C locale gettext ignores LANGUAGE: a new window is English.
    setenv("LC_ALL", "C", 1);
    setlocale(LC_ALL, "");
    window = harness_new_window();
    texts = shown_texts(window);
    for (const ShownText& t : SHOWN_TEXTS) {
        EXPECT_TRUE(has_text(texts, t.english)) << t.english;
        EXPECT_FALSE(has_text(texts, t.german) && strcmp(t.german, t.english) != 0) << t.german;
    }
    EXPECT_TRUE(login_button(window));
    gtk_widget_destroy(GTK_WIDGET(window));
}

// ---- Texts set from code ------------------------------------------------------------------------

// What a user meets once logged in, offline, with the store locked by another program: a stranger's
// invitations, Accept clicked on each (the unsaved-changes bar counts one, then two), a clause added to
// the accepted procedure (its page's title and the clause's status say they are not saved) and the other
// party's decision on it, a contact's row, then the disconnection bar and the read-only bar.
struct SceneTexts {
    const char* accept;
    const char* decline;
    const char* invitation;
    const char* one_unsaved;  // the start of the unsaved-changes bar, in the singular and the plural
    const char* two_unsaved;
    const char* retrying;     // its end, after the store's own reason
    const char* procedure_title;
    const char* clause_status;
    const char* disagrees;
    const char* unavailable;  // a contact's row
    const char* available;
    const char* unknown;       // while offline
    const char* reconnecting;  // the start of the countdown
    const char* reconnect;
    const char* read_only;
};
static const SceneTexts ENGLISH = {
    "_Accept",
    "_Decline",
    "mallory@localhost invites you to negotiate \"Lease\"",
    "1 change is not saved yet: ",
    "2 changes are not saved yet: ",
    ". Retrying...",
    "Lease (not saved)",
    "Draft (not committed) (not saved)",
    "mallory@localhost disagrees",
    "unavailable",
    "available",
    "unknown",
    "Reconnecting in ",
    "Reconnect _now",
    "Changes can't be saved: the local database is read-only.",
};
static const SceneTexts GERMAN = {
    "_Annehmen",
    "A_blehnen",
    "mallory@localhost lädt Sie ein, „Lease“ auszuhandeln",
    "1 Änderung ist noch nicht gespeichert: ",
    "2 Änderungen sind noch nicht gespeichert: ",
    ". Erneuter Versuch …",
    "Lease (nicht gespeichert)",
    "Entwurf (nicht übernommen) (nicht gespeichert)",
    "mallory@localhost lehnt ab",
    "nicht verfügbar",
    "verfügbar",
    "unbekannt",
    "Neuer Verbindungsversuch in ",
    "_Jetzt verbinden",
    "Änderungen können nicht gespeichert werden: Die lokale Datenbank ist schreibgeschützt.",
};

static std::string label_text(GtkLabel* label)
{
    return label ? gtk_label_get_text(label) : "(none)";
}

static bool starts_with(const std::string& text, const char* start)
{
    return text.rfind(start, 0) == 0;
}

static bool ends_with(const std::string& text, const char* end)
{
    size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

static void receive_procedure(AppWindow* window, const char* title, s64 time)
{
    XMPPProcedure procedure = {};
    procedure.title = to_string(title);
    procedure.procedure_initiator = to_string("mallory@localhost");
    procedure.procedure_time = time;
    app_window_handle_xmpp_event(window, XMPP_EVENT_PROCEDURE, &procedure);
}

// Meets the scene in the current locale and checks each text against `want`.
static void meet_the_window(const char* name, const SceneTexts& want)
{
    SCOPED_TRACE(name);
    std::string path = harness_workdir() + "/" + name + ".db";
    unlink(path.c_str());
    sqlite3* db = db_connect(path.c_str());
    ASSERT_NE(db, nullptr);
    sqlite3_busy_timeout(db, 0);
    App* app = harness_init();
    AppWindow* window = TESSEL_APP_WINDOW(build_app_window(app, nullptr, db, app->console_buffer, ".tesselrc"));
    window->session->account =
        alloc_xmpp_account(to_string("alice@localhost"), to_string("secret"), to_string("tessel"));
    app_window_load_account(window);
    gtk_widget_show(GTK_WIDGET(window));
    pump_pending();

    // Another program holds a write transaction: every write of the window fails and waits for a retry.
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);

    receive_procedure(window, "Lease", 1800000000);
    receive_procedure(window, "Loan", 1800000001);
    pump_pending();
    ASSERT_EQ(window->invitations.count, 2u);
    Invitation* first = window->invitations.invitations[0];
    GtkWidget* lease_bar = GTK_WIDGET(app_window_get_invitation_bar(window, first));
    ASSERT_TRUE(lease_bar);
    EXPECT_TRUE(find_label_containing(lease_bar, want.invitation)) << want.invitation;
    EXPECT_TRUE(find_button(lease_bar, want.decline)) << want.decline;
    std::vector<std::string> unsaved;
    for (const char* title : {"Lease", "Loan"}) {
        ASSERT_GT(window->invitations.count, 0u);
        Invitation* next = window->invitations.invitations[0];
        GtkWidget* bar = GTK_WIDGET(app_window_get_invitation_bar(window, next));
        ASSERT_TRUE(click_button(find_button(bar, want.accept))) << title << ": " << want.accept;
        pump_pending();
        unsaved.push_back(label_text(window->unsaved_label));
    }
    // The plural forms, around the store's own reason (SQLite's words, as it gave them).
    EXPECT_TRUE(starts_with(unsaved[0], want.one_unsaved)) << unsaved[0];
    EXPECT_TRUE(starts_with(unsaved[1], want.two_unsaved)) << unsaved[1];
    EXPECT_TRUE(ends_with(unsaved[1], want.retrying)) << unsaved[1];

    ASSERT_EQ(window->procedures.count, 2u);
    Procedure* lease = window->procedures.procedures[0];
    app_window_show_procedure(window, lease);
    pump_pending();
    ProcedureView* view = procedure_view_of(window, lease);
    ASSERT_TRUE(view);
    EXPECT_EQ(label_text(view->title_label), want.procedure_title);
    ASSERT_TRUE(click_button(GTK_WIDGET(view->add_clause_button)));
    ASSERT_EQ(lease->clauses_count, 1u);
    ClauseView* clause_view = clause_view_of(window, lease, lease->clauses[0]);
    EXPECT_EQ(label_text(clause_view->revision_status_label), want.clause_status);
    clause_view_set_others_decision_to_disagree(clause_view);
    EXPECT_EQ(label_text(clause_view->decision_status_label), want.disagrees);

    // The contact's row shows its presence in words; the store keeps the word as it was.
    app_window_create_new_contact(window, to_string("bob@localhost"), to_string("unavailable"));
    Contact* bob = contact_stack_get_by_bare_jid(window->contacts, to_string("bob@localhost"));
    ASSERT_TRUE(bob);
    ContactListItem* bob_item = app_window_get_contact_list_item(window, bob);
    ASSERT_TRUE(bob_item);
    EXPECT_EQ(label_text(bob_item->status_label), want.unavailable);
    app_window_set_contact_status(window, bob, to_string("available"));
    EXPECT_EQ(label_text(bob_item->status_label), want.available);
    EXPECT_EQ(std::string(bob->status.data, bob->status.size), "available");

    window->session->events.disconnected(window);
    app_window_set_store_read_only(window, nullptr);
    pump_pending();
    GtkWidget* notices = GTK_WIDGET(window->notices_box);
    EXPECT_TRUE(starts_with(label_text(window->disconnect_label), want.reconnecting))
        << label_text(window->disconnect_label);
    EXPECT_TRUE(find_button(notices, want.reconnect)) << want.reconnect;
    // Offline, the row says the presence is unknown; the contact keeps its word.
    EXPECT_EQ(label_text(bob_item->status_label), want.unknown);
    EXPECT_EQ(std::string(bob->status.data, bob->status.size), "available");
    EXPECT_TRUE(find_label_containing(notices, want.read_only)) << want.read_only;

    sqlite3_exec(locker, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
    gtk_widget_destroy(GTK_WIDGET(window));
    pump_pending();
    db_close(db);
}

TEST(TranslationTest, TheBarsListsAndViewsFilledFromCodeAreGermanUnderLanguageDeAndEnglishInTheCLocale)
{
    ASSERT_STREQ(getenv("LANGUAGE"), "de") << "run through ctest (LC_ALL=C.UTF-8 LANGUAGE=de)";
    setenv("LC_ALL", "C.UTF-8", 1);
    setlocale(LC_ALL, "");
    init_translation();
    meet_the_window("code-texts-de", GERMAN);
    // The console keeps its fixed English lines under any language.
    EXPECT_TRUE(console_contains("Warning: 2 changes are not saved yet: "));
    EXPECT_FALSE(console_contains("Änderung"));

    setenv("LC_ALL", "C", 1);
    setlocale(LC_ALL, "");
    meet_the_window("code-texts-c", ENGLISH);
}
