// One change of a revision under review: its state, what it changes, Accept and Undo.
#pragma once

#include <gtk/gtk.h>

#include "model/change_review.h"

// Signals: "accept" and "undo" (no parameters): the row's buttons were clicked; "show-change" (no
// parameters): one of them took the focus.
struct ChangeReviewRow {
    GtkBox parent;
    u32 index;  // of the change in the review
    GtkLabel* state_label;
    GtkLabel* change_label;
    GtkButton* accept_button;
    GtkButton* undo_button;
};

#define TESSEL_CHANGE_REVIEW_ROW(object) \
    (G_TYPE_CHECK_INSTANCE_CAST((object), change_review_row_get_type(), ChangeReviewRow))

GType change_review_row_get_type();
// The change is named to a screen reader by its number, index + 1: "Accept change 2".
GtkWidget* change_review_row_new(u32 index, const TextChange* change, String old_text, String new_text);
void change_review_row_set_state(ChangeReviewRow* row, ChangeState state);
