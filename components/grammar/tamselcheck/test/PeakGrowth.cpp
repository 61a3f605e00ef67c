/*
 * Measures resident memory through Linux's /proc, taking the current size as the baseline that
 * both growth figures subtract.
 */
#include "PeakGrowth.hpp"

#include <fstream>
#include <string>

namespace tamsel::test
{
long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

PeakGrowth::PeakGrowth()
{
    std::ofstream reset("/proc/self/clear_refs");
    // On Linux, 5 resets the peak (VmHWM) to the current size; the flush lets good() show a
    // refused write.
    reset << "5" << std::flush;
    m_reset = reset.good();
    m_start = statusKiB("VmRSS:");
}

long PeakGrowth::kibibytes() const { return statusKiB("VmHWM:") - m_start; }

long PeakGrowth::keptKibibytes() const { return statusKiB("VmRSS:") - m_start; }
} // namespace tamsel::test
