// procedure: not written yet.
