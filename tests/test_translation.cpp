// The German translation in real windows (ctest sets LC_ALL=C.UTF-8 LANGUAGE=de), and English again
// once the locale is C.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include "gui_harness.h"
#include "ui/i18n.h"
#include "ui/login_page.h"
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
