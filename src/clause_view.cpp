// clause_view: not written yet.
