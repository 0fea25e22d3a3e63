// procedure_view: not written yet.
