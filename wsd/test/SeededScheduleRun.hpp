// What the seeded schedule tests do around each seed's run: run the schedule, take away the seed's
// folders, report a fault. On the test's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include <Poco/Path.h>

#include "common/DataFolder.hpp"
#include "common/test/LogCapture.hpp"

namespace SeededScheduleRun
{
/// Runs the schedule to its end and counts what it reached: its fault, with its trace, or empty.
template <typename Schedule, typename Reached>
std::string run(Schedule& schedule, Reached& reached)
{
    std::string fault = schedule.run();
    schedule.count(reached);
    if (!fault.empty())
        fault += "\nschedule: " + schedule.trace();
    return fault;
}

/// Removes the seed's document folder, its page's and its data folder, and gives the program back
/// the data folder it had.
inline void removeFolders(const std::string& folder, const std::string& data, const Poco::Path& dataFolderBefore)
{
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(folder + " page");
    std::filesystem::remove_all(data);
    setDataFolderPath(dataFolderBefore);
}

/// Fails the test for the seed, with the log captured when the seed ran alone and how to replay it.
inline void reportFault(std::uint64_t seed, const std::string& fault, const LogCapture* log, const std::string& replay)
{
    if (log)
        for (const std::string& line : log->lines())
            std::cerr << line << '\n';
    ADD_FAILURE() << "seed " << seed << ": " << fault << "\nreplay with " << replay;
}
} // namespace SeededScheduleRun
