// The folder of -o DIR: made when it is missing, and gone again at the end of
// a run that left nothing in it (every file failed, or the plan did).
#pragma once

#include <string>

namespace Render {

class OutputFolder
{
public:
    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // An existing folder, or a new one in an existing folder (not a whole path of them).
    bool prepare(const std::string& folder, std::string& error);
    bool made() const { return !fMade.empty(); }

private:
    std::string fMade;
};

} // namespace Render
