// Test support shared by the unit and session tests: a console sink that collects every line.
#pragma once

#include <string>

// Sets a console sink that collects: the lines of every thread go to one text, under a mutex.
void install_console_collector();
void clear_console();
std::string get_console_text();
// The text collected since the last take or clear, and then none.
std::string take_console();
