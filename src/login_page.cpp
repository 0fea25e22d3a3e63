// login_page: not written yet.
