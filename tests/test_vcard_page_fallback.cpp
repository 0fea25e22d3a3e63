// The profile page against a scripted server that lacks profile forms (what the test Prosody, which
// has them all, won't do): PEP missing -> the vCard 4 iq form; that missing too -> vcard-temp; all
// missing -> the page says so. Loads and saves alike, through the real window.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_xmpp_server.h"
#include "gui_harness.h"
#include "ui/vcard_page.h"

namespace {

// One request the server waits for (its text ends with `until`) and the answer it gives, with "@ID@"
// standing for the request's id.
struct Exchange {
    // The patterns below each run to the closing </iq>, so a match means the whole request has
    // come in and its id can be read.
    const char* until;
    const char* tag_start;  // of the request, to read its id
    std::string answer;
};

// An asking request holds an empty element and ends in "/></iq>", while a saving one ends in a
// closing tag, so the two can't be taken for each other. IQ_SET and TEMP_SET differ only in the
// case of one letter, which XML names keep apart.
const char PEP_GET[] = "<items node='urn:xmpp:vcard4' max_items='1'/></pubsub></iq>";
const char IQ_GET[] = "<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'/></iq>";
const char TEMP_GET[] = "<vCard xmlns='vcard-temp'/></iq>";
const char PEP_SET[] = "</item></publish></pubsub></iq>";
const char IQ_SET[] = "</vcard></iq>";
const char TEMP_SET[] = "</vCard></iq>";
// The start of the tag whose id is wanted. It holds only if the client writes type as the first
// attribute, in single quotes.
const char GET[] = "<iq type='get'";
const char SET[] = "<iq type='set'";

// The condition becomes the name of an element: "not-allowed" gives <not-allowed xmlns='…'/>. The
// page's behaviour hangs on that name, as the error type is "cancel" for every condition used
// here. The id stays a placeholder until the answer is sent.
std::string error_answer(const char* condition)
{
    return std::string("<iq type='error' id='@ID@' from='alice@localhost'><error type='cancel'><") + condition +
           " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
}

// An iq result without a child, enough to acknowledge a save.
const std::string RESULT = "<iq type='result' id='@ID@' from='alice@localhost'/>";

struct Script {
    std::vector<Exchange> exchanges;
    // Shared through a pointer because the server's callback keeps its own copy of the Script:
    // both copies reach the same number. Atomic, so that one side can count while the other reads.
    std::shared_ptr<std::atomic<u32>> answered = std::make_shared<std::atomic<u32>>(0);
};

// Logs the client in, then plays the exchanges strictly in order. A request that never comes ends
// the script there, which leaves the count of answers short and so shows up in the tests.
FakeServer* start_profile_server(Script script)
{
    // Captured by value, since the caller's Script may change or go while the server runs. The
    // capture is const, hence the copy of the answer below; the counter can still rise, as only
    // the pointer to it is const.
    return start_fake_server([script](FakeConnection* c) {
        if (!fake_serve_login(c, FakeLogin())) return;
        for (const Exchange& exchange : script.exchanges) {
            if (!fake_expect(c, exchange.until)) return;
            std::string answer = exchange.answer;
            u64 at = answer.find("@ID@");
            // A client matches an iq answer to its request by the id, so the placeholder's four
            // characters give way to the id just received. Only the first placeholder is replaced.
            if (at != std::string::npos) answer.replace(at, 4, fake_last_attribute(c, exchange.tag_start, "id"));
            // Counted after the sending, so the window may show an answer a moment before the
            // number rises. The tests read it once the server has stopped.
            fake_send(c, answer);
            *script.answered += 1;
        }
        // The connection stays up after the last answer until the client closes it, so the page
        // never sees a disconnection in place of a result.
        fake_wait_for_close(c);
    });
}

std::string status_of(AppWindow* window)
{
    return vcard_page_get_status(window->vcard_page);
}

// Looks the label up by the status text itself. An empty status is contained in any text, hence
// the last check.
bool is_status_shown(AppWindow* window)
{
    GtkWidget* label = find_label_containing(GTK_WIDGET(window->vcard_page), vcard_page_get_status(window->vcard_page));
    return label && gtk_widget_get_visible(label) && !status_of(window).empty();
}

// The server must be running already. The checks are EXPECT because ASSERT can't be used in a
// function that returns a value; the caller gets the window even after a failed log-in, and
// destroys it.
AppWindow* log_in_to_fake(void)
{
    AppWindow* window = harness_new_window();
    set_entry_text(login_entry(window, 0), "alice@localhost");
    set_entry_text(login_entry(window, 1), "s3cret-pw");
    EXPECT_TRUE(click_button(login_button(window)));
    EXPECT_TRUE(pump_until([&] { return is_main_page_shown(window); }, 10));
    return window;
}

int grid_row(GtkWidget* widget)
{
    // Stays -1 for a widget outside a grid, which puts it first when sorting.
    int row = -1;
    GtkWidget* parent = gtk_widget_get_parent(widget);
    // A field is a stack of its entry and its label.
    if (GTK_IS_STACK(parent)) {
        widget = parent;
        parent = gtk_widget_get_parent(widget);
    }
    // The row is a property of the grid's direct child, not of the entry inside the stack.
    if (GTK_IS_GRID(parent)) gtk_container_child_get(GTK_CONTAINER(parent), widget, "top-attach", &row, nullptr);
    return row;
}

// The page's entries in the order shown: name, occupation, organization, email, telephone, URL,
// address, public key.
std::vector<GtkWidget*> vcard_entries(AppWindow* window)
{
    std::vector<GtkWidget*> entries = find_widgets(GTK_WIDGET(window->vcard_page), GTK_TYPE_ENTRY);
    // The order in which the widgets are found needn't be the one shown, so the grid row decides.
    // Entries sharing a row would have no fixed order.
    std::sort(entries.begin(), entries.end(), [](GtkWidget* a, GtkWidget* b) { return grid_row(a) < grid_row(b); });
    return entries;
}

GtkWidget* fullname_entry(AppWindow* window)
{
    return vcard_entries(window)[0];
}

class VCardFallback : public ::testing::Test {
protected:
    // A fatal failure here keeps the test's body from running.
    void SetUp() override
    {
        ASSERT_FALSE(make_test_certificates().empty());  // trusted before the App loads its credentials
        harness_init();
    }
};

TEST_F(VCardFallback, WithoutPepTheIqFormLoadsAndSaves)
{
    Script script;
    script.exchanges = {
        {PEP_GET, GET, error_answer("service-unavailable")},
        {IQ_GET, GET,
         "<iq type='result' id='@ID@' from='alice@localhost'><vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'>"
         "<fn><text>Alice Iq</text></fn></vcard></iq>"},
        {PEP_SET, SET, error_answer("feature-not-implemented")},
        {IQ_SET, SET, RESULT},
    };
    FakeServer* server = start_profile_server(script);
    AppWindow* window = log_in_to_fake();

    ASSERT_TRUE(click_button(GTK_WIDGET(window->show_vcard_button)));
    // The checks that follow don't wait, so the page has to come up with the profile already
    // filled in.
    ASSERT_TRUE(pump_until([&] { return visible_main_page(window) == GTK_WIDGET(window->vcard_page); }, 10));
    EXPECT_EQ(get_entry_text(fullname_entry(window)), "Alice Iq");
    EXPECT_EQ(status_of(window), "");
    EXPECT_TRUE(console_contains("Info: The server answered service-unavailable to the profile in the PEP form; "
                                 "trying the vCard 4 iq form.\n"));

    set_entry_text(fullname_entry(window), "Alice Iq Jr");
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(window->vcard_page), "_Save")));
    // The save begins at PEP again, though the load has just found it missing: the script expects
    // PEP_SET before IQ_SET.
    ASSERT_TRUE(pump_until([&] { return status_of(window) == "Your profile was saved."; }, 10)) << status_of(window);
    EXPECT_TRUE(is_status_shown(window));

    // The window goes first, since the server's script ends by waiting for the client to close.
    gtk_widget_destroy(GTK_WIDGET(window));
    std::string received = stop_fake_server(server);
    EXPECT_EQ(script.answered->load(), 4u);
    // Only the name is sent; fields left empty give no elements.
    EXPECT_NE(received.find("<vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'><fn><text>Alice Iq Jr</text></fn></vcard></iq>"),
              std::string::npos);
    EXPECT_EQ(received.find("vcard-temp"), std::string::npos) << "the iq form worked: vcard-temp was never asked";
}

TEST_F(VCardFallback, WithoutPepAndTheIqFormVcardTempLoadsAndSaves)
{
    Script script;
    script.exchanges = {
        {PEP_GET, GET, error_answer("service-unavailable")},
        {IQ_GET, GET, error_answer("service-unavailable")},
        {TEMP_GET, GET,
         "<iq type='result' id='@ID@' from='alice@localhost'><vCard xmlns='vcard-temp'><FN>Alice Temp</FN>"
         "<ORG><ORGNAME>Old Org</ORGNAME></ORG></vCard></iq>"},
        {PEP_SET, SET, error_answer("service-unavailable")},
        {IQ_SET, SET, error_answer("service-unavailable")},
        {TEMP_SET, SET, RESULT},
    };
    FakeServer* server = start_profile_server(script);
    AppWindow* window = log_in_to_fake();

    ASSERT_TRUE(click_button(GTK_WIDGET(window->show_vcard_button)));
    ASSERT_TRUE(pump_until([&] { return visible_main_page(window) == GTK_WIDGET(window->vcard_page); }, 10));
    EXPECT_EQ(get_entry_text(fullname_entry(window)), "Alice Temp");
    std::vector<GtkWidget*> entries = vcard_entries(window);
    EXPECT_EQ(get_entry_text(entries[2]), "Old Org");  // the organization
    EXPECT_EQ(status_of(window), "");

    insert_entry_text(entries[4], "+1 555");  // the telephone
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(window->vcard_page), "_Save")));
    ASSERT_TRUE(pump_until([&] { return status_of(window) == "Your profile was saved."; }, 10)) << status_of(window);

    gtk_widget_destroy(GTK_WIDGET(window));
    std::string received = stop_fake_server(server);
    EXPECT_EQ(script.answered->load(), 6u);
    // The loaded name and organization go back along with the new telephone, so saving one field
    // doesn't lose the others. TEL comes before ORG here, unlike on the page.
    EXPECT_NE(received.find("<vCard xmlns='vcard-temp'><FN>Alice Temp</FN><TEL><WORK/><VOICE/><NUMBER>+1 555</NUMBER>"
                            "</TEL><ORG><ORGNAME>Old Org</ORGNAME></ORG></vCard></iq>"),
              std::string::npos)
        << received;
}

TEST_F(VCardFallback, WithNoFormAtAllThePageSaysSo)
{
    Script script;
    script.exchanges = {
        {PEP_GET, GET, error_answer("service-unavailable")},
        {IQ_GET, GET, error_answer("service-unavailable")},
        {TEMP_GET, GET, error_answer("feature-not-implemented")},
        {PEP_SET, SET, error_answer("service-unavailable")},
        {IQ_SET, SET, error_answer("service-unavailable")},
        {TEMP_SET, SET, error_answer("service-unavailable")},
    };
    FakeServer* server = start_profile_server(script);
    AppWindow* window = log_in_to_fake();

    ASSERT_TRUE(click_button(GTK_WIDGET(window->show_vcard_button)));
    const std::string none = "The server keeps no profiles: it offers neither PEP, nor vCard 4, nor vcard-temp.";
    // The wait is on the status, as there is no profile whose arrival could be awaited.
    ASSERT_TRUE(pump_until([&] { return status_of(window) == none; }, 10)) << status_of(window);
    EXPECT_EQ(visible_main_page(window), GTK_WIDGET(window->vcard_page));
    EXPECT_TRUE(is_status_shown(window));

    // What the user typed stays on the page, and Save can be pressed again.
    insert_entry_text(fullname_entry(window), "Alice");
    GtkWidget* save = find_button(GTK_WIDGET(window->vcard_page), "_Save");
    ASSERT_TRUE(click_button(save));
    // The click runs the main loop, so the fake server's immediate answer may already be shown.
    EXPECT_TRUE(status_of(window) == "Saving your profile…" || status_of(window) == none) << status_of(window);
    ASSERT_TRUE(pump_until([&] { return status_of(window) == none; }, 10)) << status_of(window);
    EXPECT_EQ(get_entry_text(fullname_entry(window)), "Alice");
    EXPECT_TRUE(gtk_widget_is_sensitive(save));

    gtk_widget_destroy(GTK_WIDGET(window));
    stop_fake_server(server);
    // Three answers to the load and three to the save. The status reads the same before and after
    // saving, so this count is what proves that the second round took place.
    EXPECT_EQ(script.answered->load(), 6u);
}

// A form that is there and refuses is not a form missing: no other form is tried, and the refusal shows.
TEST_F(VCardFallback, ARefusalIsShownWithoutTryingAnotherForm)
{
    Script script;
    // Just one exchange for the load and one for the save: a request in another form would find no
    // answer.
    script.exchanges = {
        {PEP_GET, GET, error_answer("not-authorized")},
        {PEP_SET, SET, error_answer("not-allowed")},
    };
    FakeServer* server = start_profile_server(script);
    AppWindow* window = log_in_to_fake();

    ASSERT_TRUE(click_button(GTK_WIDGET(window->show_vcard_button)));
    ASSERT_TRUE(pump_until([&] { return status_of(window) == "Your profile couldn't be loaded (not-authorized)."; }, 10))
        << status_of(window);
    insert_entry_text(fullname_entry(window), "Alice");
    ASSERT_TRUE(click_button(find_button(GTK_WIDGET(window->vcard_page), "_Save")));
    ASSERT_TRUE(pump_until([&] { return status_of(window) == "Your profile wasn't saved (not-allowed)."; }, 10))
        << status_of(window);

    gtk_widget_destroy(GTK_WIDGET(window));
    std::string received = stop_fake_server(server);
    // The refused load asked in the PEP form only, and neither step went on to vcard-temp.
    EXPECT_EQ(received.find(IQ_GET), std::string::npos);
    EXPECT_EQ(received.find("vcard-temp"), std::string::npos);
}

}  // namespace
