// SPDX-License-Identifier: ISC
// Captures what the log channels write to standard error during a scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

class StderrCapture
{
public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture()
    {
        if (!fTaken)
            testing::internal::GetCapturedStderr();
    }
    std::string take()
    {
        fTaken = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool fTaken = false;
};

// The line an assertion report writes, without its file and line number.
inline std::string assertionLinePrefix(const std::string& condition)
{
    return "[plugcore] assertion failure: \"" + condition + "\" in file ";
}

inline int countOccurrences(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}
