// vcard_page: not written yet.
