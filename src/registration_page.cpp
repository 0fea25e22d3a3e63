// registration_page: not written yet.
