// What every benchmark shares: the monotonic clock, medians, and standard output sent to a file.
#include "bench_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

// Callers subtract two clock readings to get a time, gather such times in a vector and reduce them
// to one median. The redirect pair swaps descriptor 1 itself, and the descriptor the first call
// returns must be handed to the second. The table printers differ in how they form the ratio and
// the met or missed verdict, then share one row writer, which takes a descriptor so that rows can
// bypass a redirected standard output.
double now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> values)
{
    // No values give 0. An even count averages the middle pair: 9, 1, 4, 2 sorts to 1, 2, 4, 9 and
    // gives 3.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int redirect_stdout(const std::string& path)
{
    // Text still buffered belongs to the old output; unflushed, it would land in the file.
    fflush(stdout);
    int saved = dup(1);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || file < 0) {
        fprintf(stderr, "can't send standard output to %s\n", path.c_str());
        _exit(1);
    }
    dup2(file, 1);
    close(file);
    return saved;
}

void restore_stdout(int saved)
{
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

static void print_row(int fd, const char* figure, double value, double reference, const char* unit, const char* what,
                      double ratio, const char* goal)
{
    // dprintf bypasses stdio's buffer, so earlier printf text must go out first to keep its place.
    fflush(stdout);
    dprintf(fd, "table|%s|%.3f %s|%.3f %s (%s)|%.2fx|%s\n", figure, value, unit, reference, unit, what, ratio, goal);
}

void print_table_row(const char* figure, double value, double reference, const char* unit, const char* what,
                     double goal, int fd)
{
    double ratio = reference > 0 ? value / reference : 0;
    char goal_text[48] = "";
    if (goal > 0) snprintf(goal_text, sizeof(goal_text), "<= %gx (%s)", goal, ratio <= goal ? "met" : "missed");
    print_row(fd, figure, value, reference, unit, what, ratio, goal_text);
}

void print_table_row_bounded(const char* figure, double value, double reference, const char* unit, const char* what,
                             double goal_value, int fd)
{
    double ratio = reference > 0 ? value / reference : 0;
    char goal_text[64];
    snprintf(goal_text, sizeof(goal_text), "<= %.0f %s (%s)", goal_value, unit, value <= goal_value ? "met" : "missed");
    print_row(fd, figure, value, reference, unit, what, ratio, goal_text);
}

void print_table_row_rate(const char* figure, double value, double reference, const char* unit, const char* what,
                          double goal, int fd)
{
    // Inverted for rates: 50 against a reference of 100 gives 2x, so above 1 still means worse.
    double ratio = value > 0 ? reference / value : 0;
    char goal_text[48] = "";
    if (goal > 0) snprintf(goal_text, sizeof(goal_text), "<= %gx (%s)", goal, ratio <= goal ? "met" : "missed");
    print_row(fd, figure, value, reference, unit, what, ratio, goal_text);
}
