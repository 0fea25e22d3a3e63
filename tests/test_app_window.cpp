// The main window as a user meets it: title, console toggle, .tesselrc, page validation, start-up.
#include <gtest/gtest.h>

#include "gui_harness.h"

TEST(AppWindow, SmokeBuildsTitledWindowWithHiddenConsole)
{
    AppWindow* window = harness_new_window();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Tessel");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->console)));
    EXPECT_EQ(gtk_paned_get_position(window->console_paned), 0);
}
