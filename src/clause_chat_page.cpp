// clause_chat_page: not written yet.
