// The growth of the process's memory peak over a stretch of work, read from /proc/self, for the
// grammar tests and benchmarks. Used on one thread.
#pragma once

namespace tamsel::test
{
// A field of /proc/self/status in KiB, -1 where it is missing.
long statusKiB(const char* field);

// The growth of the process's resident memory at its highest over the object's life: the peak is
// reset at the start, so what earlier work held does not count.
class PeakGrowth
{
public:
    PeakGrowth();
    long kibibytes() const;
    long mebibytes() const { return kibibytes() / 1024; }
    // What the process holds now beyond what it held at the start.
    long keptKibibytes() const;
    // The peak was reset and can be read: without that, an earlier peak would count.
    bool readable() const { return m_reset && m_start > 0; }

private:
    bool m_reset = false;
    long m_start = 0;
};
} // namespace tamsel::test
