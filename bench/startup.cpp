#include "bench/figures.h"

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorell::bench {
namespace {

constexpr int kWarmups = 2;
constexpr int kRuns = 31;

// Keeps the bench, and so every program it starts, on the processor it is running on. The
// two processors of a virtual machine can run at quite different speeds for a while; a start
// takes tens of milliseconds, and which processor it lands on would otherwise decide more of
// the comparison than the programs do.
class PinnedToOneProcessor {
public:
    PinnedToOneProcessor()
    {
        CPU_ZERO(&saved_);
        pinned_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        const int here = ::sched_getcpu();
        if (!pinned_ || here < 0) {
            pinned_ = false;
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(here), &one);
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~PinnedToOneProcessor()
    {
        if (pinned_)
            ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    PinnedToOneProcessor(const PinnedToOneProcessor &) = delete;
    PinnedToOneProcessor &operator=(const PinnedToOneProcessor &) = delete;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

} // namespace

std::vector<Figure> StartupFigures()
{
    const std::string client = HelperPath("quorell-bench-startup-client");
    const std::string floor = HelperPath("quorell-bench-startup-floor");
    // The client keeps its store beside itself: with none there, the start is a first start.
    const std::filesystem::path store = std::filesystem::path(client).parent_path() / "ovx-qrl.pwd";
    if (std::filesystem::exists(store))
        throw std::runtime_error("start-up: remove " + store.string() + " first");

    const auto run = [](const std::string &path) {
        return [path]() -> Sample {
            const ProcessRun measured = RunMeasured(path, {});
            const std::size_t report = measured.output.rfind("peak-kb ");
            if (!measured.ok || report == std::string::npos)
                throw std::runtime_error(
                    "start-up: " + path + " did not paint its dialog:\n" + measured.output);
            const double peakKb = std::atof(measured.output.c_str() + report + 8);
            return { measured.wallMs, peakKb / 1024 };
        };
    };
    const PinnedToOneProcessor pinned;
    const auto [clientRun, floorRun] = Alternate(kWarmups, kRuns, run(client), run(floor));
    return {
        { "2. start-up to dialog painted: wall time", "ms", clientRun[0], floorRun[0], 1.25 },
        { "2. start-up to dialog painted: peak RSS", "MiB", clientRun[1], floorRun[1], 1.25 },
    };
}

} // namespace quorell::bench
