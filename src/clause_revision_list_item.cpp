// clause_revision_list_item: not written yet.
