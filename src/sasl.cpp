// sasl: not written yet.
