// network: not written yet.
