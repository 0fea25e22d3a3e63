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
