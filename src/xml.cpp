// xml: not written yet.
