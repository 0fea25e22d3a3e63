// app_window: not written yet.
