// The clause view: revisions, drafts, commit and cancel, agree and disagree.
#pragma once

#include <gtk/gtk.h>

#include "model/procedure.h"
#include "ui/view_context.h"

// Signals:
//   "chat" (no parameters): the chat button was clicked.
//   "abandon" (no parameters): Cancel was clicked on a clause never committed; the handler removes it.

struct ClauseView {
    GtkBox parent;
    ViewContext* context;  // the window's
    Procedure* procedure;
    Clause* clause;
    ClauseRevision* revision;             // the committed revision shown; null in a draft being edited
    ClauseRevision* last_shown_revision;  // where Cancel returns to
    bool is_text_changed;
    bool is_draft;
    bool has_draft_row;
    GtkButton* chat_button;
    GtkPopover* revision_select_popover;
    GtkScrolledWindow* revision_select_scrolled_window;
    GtkListBox* revision_select_list_box;
    GtkTextView* text_view;
    GtkMenuButton* revision_select_menu_button;
    GtkLabel* revision_status_label;
    GtkLabel* decision_status_label;
    GtkButton* agree_button;
    GtkButton* disagree_button;
    GtkButton* commit_button;
    GtkButton* cancel_button;
};
struct ClauseViewClass {
    GtkBoxClass parent_class;
};

GType clause_view_get_type();
GtkWidget* clause_view_new(ViewContext* context, Procedure* procedure, Clause* clause);
void clause_view_enable_chat(ClauseView* view);
void clause_view_add_revision(ClauseView* view, ClauseRevision* revision);
// Shows a committed revision of the clause. A revision without its row in the menu gets one (with a
// console warning); one that is not the clause's is not shown. Agree and disagree are offered only on
// the other party's revisions.
void clause_view_show_revision(ClauseView* view, ClauseRevision* revision, String own_bare_jid);
void clause_view_show_draft(ClauseView* view);
void clause_view_set_draft_mode(ClauseView* view);
void clause_view_begin_draft(ClauseView* view);
void clause_view_set_others_revision_decision(ClauseView* view, ClauseRevision* revision,
                                              ClauseRevisionDecision* decision);
void clause_view_set_others_decision_to_agree(ClauseView* view);
void clause_view_set_others_decision_to_disagree(ClauseView* view);
void clause_view_set_text(ClauseView* view, String text);
void clause_view_remove_draft_from_revisions_select_list(ClauseView* view);
void clause_view_make_new_decision(ClauseView* view, String author, DecisionStatus status);
// Stores unsaved typing as the draft (as a focus-out would), before a received revision is shown.
void clause_view_store_draft(ClauseView* view);
// Adds the draft row, unselected, when the clause holds a draft and the list has no draft row.
void clause_view_add_draft_row(ClauseView* view);
// Shows again which of the clause's steps are not in the store yet ("(not saved)" after the status
// and on the menu's rows); the window calls it after a retry of the pending writes.
void clause_view_refresh_saved_state(ClauseView* view);
