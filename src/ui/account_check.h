// What is wrong with an account as typed on the login and registration pages, in words.
#pragma once

// "" when there is nothing to say (nothing typed yet, or a bare JID); else the reason, translated.
const char* get_account_problem(const char* text);
