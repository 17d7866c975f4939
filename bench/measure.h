#pragma once

// What every figure of the bench shares: the clock, medians, the table, and child processes
// timed from outside.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorell::bench {

// Monotonic time in nanoseconds.
inline std::int64_t Now()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline double Milliseconds(std::int64_t nanoseconds)
{
    return static_cast<double>(nanoseconds) / 1e6;
}

double Median(std::vector<double> values);

// One line of the table: the client's median against the floor's, and the largest ratio
// allowed. A figure without a floor has a ceiling instead: target is then the largest value
// allowed, in the figure's unit.
struct Figure {
    std::string name;
    std::string unit;
    double client = 0;
    double floor = 0;
    double target = 0;

    // For rates (requests a second), where more is better: the ratio must reach the target.
    bool higherIsBetter = false;

    bool HasFloor() const { return floor > 0; }
    double Ratio() const { return HasFloor() ? client / floor : 0; }
    bool Passed() const
    {
        if (!HasFloor())
            return client <= target;
        return higherIsBetter ? Ratio() >= target : Ratio() <= target;
    }
};

void PrintHeader();
void PrintFigure(const Figure &figure);

// Several readings of one run (a time, a peak memory, ...).
using Sample = std::vector<double>;

// Runs client and floor alternately, so that a slow spell of the machine falls on both; the
// first warmups pairs are dropped. Gives the median of each reading for each side.
std::pair<Sample, Sample> Alternate(int warmups, int runs, const std::function<Sample()> &client,
    const std::function<Sample()> &floor);

// A program of the bench's own, beside the running executable.
std::string HelperPath(const std::string &name);

// A child's run as seen from outside.
struct ProcessRun {
    bool ok = false; // started, and exited with status 0
    double wallMs = 0; // from just before the spawn to the reaping
    std::string output; // standard output and standard error together
};

// Runs path with standard input from /dev/null, standard output and standard error captured
// together.
ProcessRun RunMeasured(const std::string &path, const std::vector<std::string> &arguments);

// A child kept running and driven line by line through its standard input and output.
class LineChild {
public:
    LineChild(const std::string &path, const std::vector<std::string> &arguments);
    ~LineChild();
    LineChild(const LineChild &) = delete;
    LineChild &operator=(const LineChild &) = delete;

    // Sends line and returns the child's answer, one line without its line end.
    std::string Ask(const std::string &line);

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
};

} // namespace quorell::bench
