// The GUI idle queue: records handed from any thread to handlers that run on the GUI thread.
#pragma once

// Every record a thread hands to the GUI thread goes through post_to_gui. The handler runs once on
// the GUI thread, in posting order, and owns the record. Tests replace gui_poster to collect records
// or to run them at once.
typedef int (*GuiHandler)(void* record);
typedef void (*GuiPoster)(GuiHandler handler, void* record);
extern GuiPoster gui_poster;
void post_to_gui(GuiHandler handler, void* record);
void post_to_gui_with_idle(GuiHandler handler, void* record);

