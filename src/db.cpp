// db: not written yet.
