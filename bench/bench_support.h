// What every benchmark shares: the monotonic clock, medians, and standard output sent to a file.
#pragma once

#include <string>
#include <vector>

double now_seconds();
double median(std::vector<double> values);
// Sends standard output (where the console copies every line) to the file, truncated, and returns a
// descriptor of the output it had; exits when it can't.
int redirect_stdout(const std::string& path);
// Gives standard output back the output redirect_stdout saved.
void restore_stdout(int saved);

// One row of the figures table (bench/run_all.sh collects these lines into the README): the figure,
// Tessel's value, the reference's value measured in the same run, their unit, what the reference is,
// and the goal for the ratio (0: none). Printed as "table|FIGURE|VALUE UNIT|REFERENCE UNIT (WHAT)|RATIO|GOAL".
void print_table_row(const char* figure, double value, double reference, const char* unit, const char* what,
                     double goal, int fd = 1);
// The same for a goal on the value itself (at most `goal_value` of the unit), not on the ratio.
void print_table_row_bounded(const char* figure, double value, double reference, const char* unit, const char* what,
                             double goal_value, int fd = 1);
// The same for a rate, where more is better: the ratio is then the reference's over Tessel's (the
// cost of Tessel's work over the reference's, as in every other row).
void print_table_row_rate(const char* figure, double value, double reference, const char* unit, const char* what,
                          double goal, int fd = 1);
