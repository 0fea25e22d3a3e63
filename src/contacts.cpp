// contacts: not written yet.
