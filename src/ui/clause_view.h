// The clause view: revisions, drafts, commit and discard, agree and disagree, the state and the changes.
#pragma once

#include <gtk/gtk.h>

#include "model/change_review.h"
#include "model/procedure.h"
#include "ui/view_context.h"

// Signals:
//   "chat" (no parameters): the chat button was clicked.
//   "abandon" (no parameters): Cancel was clicked on a clause never committed; the handler removes it.

struct ClauseView {
    GtkBox parent;
    ViewContext* context;  // the window's
    // The account's bare JID, copied when the view is built: a window's session goes before its
    // widgets, and typing stored as they go (a focus-out) still names its author.
    String own_bare_jid;
    Procedure* procedure;
    Clause* clause;
    ClauseRevision* revision;             // the committed revision shown; null in a draft being edited
    ClauseRevision* last_shown_revision;  // where Cancel returns to
    bool is_text_changed;
    bool is_draft;
    bool has_draft_row;
    GtkButton* chat_button;
    GtkLabel* chat_unread_label;  // the clause chat's unread count on the chat button, hidden at 0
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
    GtkButton* cancel_button;  // "Discard": drops the text not committed
    GtkLabel* state_label;      // the clause's state as a badge
    GtkImage* decision_icon;    // beside the decision label
    GtkCheckButton* changes_toggle;
    GtkInfoBar* incoming_bar;   // the other party committed while the user typed
    GtkLabel* incoming_label;
    GtkButton* show_theirs_button;
    GtkButton* compare_theirs_button;
    GtkButton* keep_editing_button;
    GtkLabel* changes_label;    // what the marked text compares
    GtkStack* text_stack;       // the editor, or the marked changes in place of it
    GtkScrolledWindow* text_scrolled_window;
    GtkButton* show_all_button;
    GtkScrolledWindow* changes_scrolled_window;  // built the first time changes are shown
    GtkTextView* changes_view;
    ClauseRevision* incoming_revision;  // the other party's revision the bar names
    bool is_expanded;                   // "Show all" pressed
    // While collapsed, a long text shown (not typed) is in the editor up to its first screens only:
    // GTK lays a paragraph out whole, whatever is on screen. The whole text is here meanwhile (owned;
    // empty when the editor holds it all), and comes in before anything edits or reads the editor.
    String cut_text;
    // The marks of the revision shown against the one before it wait until the view is drawn: a page
    // of many clauses marks those on screen, the others when scrolled to.
    bool are_changes_pending;
    guint changes_idle;  // the render scheduled by a draw, or 0
    // The other party's revision shown, reviewed change by change against the one before it.
    GtkBox* review_box;
    GtkLabel* review_label;
    GtkListBox* review_list_box;
    GtkButton* review_accept_all_button;
    GtkButton* review_agree_button;
    GtkButton* review_propose_button;
    ChangeReview review;
    ClauseRevision* review_revision;  // the revision reviewed, or null
    ClauseRevision* review_base;      // the one before it
};
struct ClauseViewClass {
    GtkBoxClass parent_class;
};

GType clause_view_get_type();
GtkWidget* clause_view_new(ViewContext* context, Procedure* procedure, Clause* clause);
void clause_view_enable_chat(ClauseView* view);
// Shows the clause chat's unread count on the chat button (a badge, and the count in its tooltip).
void clause_view_set_chat_unread(ClauseView* view, u32 count);
void clause_view_add_revision(ClauseView* view, ClauseRevision* revision);
// The other party's revision arrived (already in the clause): its row is added; when the editor holds
// text not committed, the text stays and the bar says "Bob committed a new revision" (the typing is
// stored as the draft), else the revision is shown.
void clause_view_receive_revision(ClauseView* view, ClauseRevision* revision);
// Marks in place of the editor what changes from the old text to the new one; `what` describes the
// comparison above it. The editor comes back with a click into the marked text or a revision shown.
void clause_view_show_changes(ClauseView* view, String old_text, String new_text, const char* what);
// Compares two committed revisions of the clause, the earlier one as the old text.
void clause_view_compare_revisions(ClauseView* view, ClauseRevision* a, ClauseRevision* b);
// The editor again in place of the marked changes (and of the change review under them).
void clause_view_hide_changes(ClauseView* view);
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
// When the clause holds a draft and the list has no draft row: adds the row and shows the draft (so a
// stored draft is what a reopened clause shows, labelled "Draft (not committed)").
void clause_view_add_draft_row(ClauseView* view);
// Shows again where the clause stands: the state badge, the decision label and the revision rows.
void clause_view_refresh_state(ClauseView* view);
// Shows again which of the clause's steps are not in the store yet ("(not saved)" after the status
// and on the menu's rows); the window calls it after a retry of the pending writes.
void clause_view_refresh_saved_state(ClauseView* view);
