// procedure_list_item: not written yet.
