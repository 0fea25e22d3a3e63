// procedure_creation_page: not written yet.
