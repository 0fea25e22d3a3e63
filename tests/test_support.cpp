// Test support shared by the unit and session tests: a console sink that collects every line.
#include "test_support.h"

#include <pthread.h>

#include "base/tessel.h"

// Gathers console output into one string. The sink appends to it and the other functions copy or
// empty it, all under the same mutex, so any thread may write while a test reads.
static pthread_mutex_t console_lock = PTHREAD_MUTEX_INITIALIZER;
static std::string console_text;

static void collect_console_line(String text)
{
    pthread_mutex_lock(&console_lock);
    console_text.append(text.data, text.size);
    pthread_mutex_unlock(&console_lock);
}

void install_console_collector()
{
    console_set_sink(collect_console_line);
}

void clear_console()
{
    pthread_mutex_lock(&console_lock);
    console_text.clear();
    pthread_mutex_unlock(&console_lock);
}

std::string get_console_text()
{
    pthread_mutex_lock(&console_lock);
    std::string text = console_text;
    pthread_mutex_unlock(&console_lock);
    return text;
}

std::string take_console()
{
    pthread_mutex_lock(&console_lock);
    std::string text;
    // Reading and emptying under one lock loses nothing; a line written between separate get and
    // clear calls would vanish.
    text.swap(console_text);
    pthread_mutex_unlock(&console_lock);
    return text;
}
