// The command line: which folder holds the store and .tesselrc, --version and --help. Plain C, no GTK,
// so that it runs before a display or a bus is looked for.
#pragma once

#include "base/buffers.h"

enum OptionsAction {
    OPTIONS_RUN,      // open a window on `folder`
    OPTIONS_VERSION,  // print `text` ("tessel VERSION\n") to stdout, exit 0
    OPTIONS_HELP,     // print `text` (the usage) to stdout, exit 0
    OPTIONS_ERROR,    // print `text` (what is wrong, and a pointer to --help) to stderr, exit 2
};

struct Options {
    OptionsAction action;
    char* folder;  // allocated, absolute: OPTIONS_RUN only
    char* text;    // allocated: what to print for the other actions
};

static const int OPTIONS_ERROR_STATUS = 2;

// Reads argv (argv[0] is the program). A relative --dir is taken from cwd, the launch's working
// directory, which is also the folder without --dir and --data-home; --data-home is data_home/tessel
// (data_home being g_get_user_data_dir() of the launch), made if missing. The folder must exist.
Options parse_options(int argc, const char* const* argv, const char* cwd, const char* data_home);
void dealloc_options(Options options);

// The store's and the configuration's paths in a folder (g_free them).
char* alloc_store_path(const char* folder);
char* alloc_config_path(const char* folder);
