// What every benchmark shares: the monotonic clock, medians, and standard output sent to a file.
#include "bench_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

double now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int redirect_stdout(const std::string& path)
{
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

void print_table_row(const char* figure, double value, double reference, const char* unit, const char* what,
                     double goal)
{
    double ratio = reference > 0 ? value / reference : 0;
    char goal_text[32] = "";
    if (goal > 0) snprintf(goal_text, sizeof(goal_text), "<= %.1fx (%s)", goal, ratio <= goal ? "met" : "missed");
    printf("table|%s|%.3f %s|%.3f %s (%s)|%.2fx|%s\n", figure, value, unit, reference, unit, what, ratio, goal_text);
    fflush(stdout);
}

void print_table_row_bounded(const char* figure, double value, double reference, const char* unit, const char* what,
                             double goal_value)
{
    double ratio = reference > 0 ? value / reference : 0;
    printf("table|%s|%.3f %s|%.3f %s (%s)|%.2fx|<= %.0f %s (%s)\n", figure, value, unit, reference, unit, what, ratio,
           goal_value, unit, value <= goal_value ? "met" : "missed");
    fflush(stdout);
}
