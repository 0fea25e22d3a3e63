// The page of one procedure: its header (where the agreement stands, its fingerprint, the jump to the next
// clause that needs the user, export), its title, its numbered clause views and their chat pages,
// add-clause and delete.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"
#include "ui/view_context.h"

struct ClauseView;
struct ClauseChatPage;

// Signals:
//   "delete" (no parameters): the user confirmed that the procedure is to be deleted.
//   "agreement-changed" (no parameters): a step the user made here may have changed where the
//   agreement stands (the window updates the procedure's row).
struct ProcedureView {
    GtkBox parent;
    ViewContext* context;  // the window's; handed down to the clause views and chat pages
    Procedure* procedure;
    // The view finds the widgets of its clauses here: the records hold no widgets.
    GHashTable* clause_views;       // Clause* -> ClauseView*
    GHashTable* clause_chat_pages;  // Clause* -> ClauseChatPage*
    GHashTable* clause_rows;        // Clause* -> the row in clauses_box holding its number and view
    Clause* scroll_target;          // the clause scrolled to once the page is laid out, or null
    guint scroll_tick;              // the tick callback that scrolls to it, or 0
    u32 scroll_frames;              // frames since the scroll was asked for
    u32 scroll_settled_frames;      // frames the page has stayed scrolled to it
    Clause* jumped_clause;          // where the last jump to the next clause went, or null
    bool is_building;               // procedure_view_new adds the loaded clauses: one refresh at its end
    bool is_disposed;
    guint refresh_source;           // the idle that shows the user's last step in the header, or 0
    GtkStack* stack;
    GtkBox* main_box;
    GtkImage* summary_image;
    GtkLabel* summary_label;
    GtkLabel* party_label;              // "With Bob"
    GtkButton* party_profile_button;    // win.show-profile with the party's bare JID
    GtkButton* next_button;
    GtkButton* export_button;
    GtkButton* delete_button;
    GtkLabel* fingerprint_caption_label;
    GtkLabel* fingerprint_label;
    GtkInfoBar* export_info_bar;
    GtkLabel* export_info_label;
    GtkScrolledWindow* clauses_scrolled_window;
    GtkBox* content_box;
    GtkLabel* title_label;
    GtkBox* clauses_box;
    GtkButton* add_clause_button;
    GtkMessageDialog* delete_dialog;  // the confirmation asked before deleting, while it is shown
};
struct ProcedureViewClass {
    GtkBoxClass parent_class;
};

GType procedure_view_get_type();
GtkWidget* procedure_view_new(ViewContext* context, Procedure* procedure);
// Adds the view of a clause the procedure holds already, in the shown order (position, then time,
// then id), and numbers the clauses again.
void procedure_view_add_clause(ProcedureView* view, Clause* clause);
ClauseView* procedure_view_get_clause_view(ProcedureView* view, Clause* clause);
// A clause's chat page is built the first time it is asked for (opened), with the clause's messages;
// find_ returns it only if it exists already.
ClauseChatPage* procedure_view_get_clause_chat_page(ProcedureView* view, Clause* clause);
ClauseChatPage* procedure_view_find_clause_chat_page(ProcedureView* view, Clause* clause);
void procedure_view_show_clause(ProcedureView* view);
void procedure_view_show_clause_chat_page(ProcedureView* view, ClauseChatPage* page);
// Shows again which steps are not in the store yet (the title, every clause view and chat page say
// "(not saved)" while one of theirs is pending); the window calls it after a retry.
void procedure_view_refresh_saved_state(ProcedureView* view);
// Shows again where the agreement stands: the summary, the conclusion, the fingerprint, and whether a
// clause needs the user. The window calls it when a step arrives.
void procedure_view_refresh_agreement(ProcedureView* view);
// Names the other party again in the header ("With Bob"); the window calls it when the roster name changes.
void procedure_view_update_party(ProcedureView* view);
// Scrolls to the clause's view (once the page is laid out) and puts the focus in its text.
void procedure_view_scroll_to_clause(ProcedureView* view, Clause* clause);
// The number shown beside the clause's view (1 for the first in the shown order), or 0.
u32 procedure_view_get_clause_number(ProcedureView* view, Clause* clause);
