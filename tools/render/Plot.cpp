#include "Plot.hpp"

#include "AudioFile.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Render {

namespace {

// gnuplot sees only names we made, never the user's: its scripts can run commands.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
    bool create(const std::string& pattern)
    {
        path = pattern;
        const int fd = ::mkstemp(&path[0]);
        if (fd < 0) {
            path.clear();
            return false;
        }
        ::close(fd);
        return true;
    }
};

bool writeAll(const std::string& path, const std::string& text)
{
    FILE* const file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}

std::string safeTitle(const std::string& title)
{
    std::string out;
    for (char c : title)
        out += (c == '"' || c == '\\' || c == '`' || c == '\'' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    return out;
}

double plotted(double db)
{
    return std::isfinite(db) ? std::max(db, -90.0) : -90.0;
}

} // namespace

const char* gnuplotMissingMessage()
{
    return "--plot needs gnuplot, which is not installed (Debian: apt-get install gnuplot-nox)";
}

std::string findGnuplot()
{
    const char* const path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/gnuplot";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

bool drawPlot(const LevelReport& report, const std::string& title, const std::string& path, std::string& error)
{
    const std::string gnuplot = findGnuplot();
    if (gnuplot.empty()) {
        error = gnuplotMissingMessage();
        return false;
    }

    TemporaryFile data, script, picture;
    if (!data.create("/tmp/quietan-plot-data-XXXXXX") || !script.create("/tmp/quietan-plot-script-XXXXXX")) {
        error = "cannot write the plot " + path + ": " + std::strerror(errno);
        return false;
    }
    int pictureFd = -1;
    std::string reason;
    if (!createTemporaryBeside(path, picture.path, pictureFd, reason)) {
        error = "cannot write the plot " + path + ": " + reason;
        return false;
    }
    ::close(pictureFd);

    std::string rows = "# seconds input_dbfs output_dbfs reduction_db\n";
    char line[128];
    for (const LevelWindow& w : report.windows) {
        std::snprintf(line, sizeof(line), "%.4f %.3f %.3f %.3f\n", w.seconds, plotted(w.inputDb), plotted(w.outputDb),
                      w.reductionDb);
        rows += line;
    }
    const std::string commands =
        "set terminal pngcairo size 1200,600 enhanced font 'sans,10'\n"
        "set output '" + picture.path + "'\n"
        "set title \"" + safeTitle(title) + "\"\n"
        "set xlabel 'time (s)'\n"
        "set ylabel 'level (dBFS)'\n"
        "set y2label 'gain reduction (dB)'\n"
        "set yrange [-90:6]\n"
        "set y2range [-30:1]\n"
        "set ytics nomirror\n"
        "set y2tics\n"
        "set grid\n"
        "set key bottom left box opaque\n"
        "plot '" + data.path + "' using 1:2 with lines lw 1 lc rgb '#8c8c8c' title 'input level (RMS)', \\\n"
        "     '' using 1:3 with lines lw 1 lc rgb '#1f77b4' title 'output level (RMS)', \\\n"
        "     '' using 1:4 axes x1y2 with lines lw 2 lc rgb '#d62728' title 'gain reduction'\n";
    if (!writeAll(data.path, rows) || !writeAll(script.path, commands)) {
        error = "cannot write the plot's data";
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* const argv[] = { const_cast<char*>(gnuplot.c_str()), const_cast<char*>(script.path.c_str()), nullptr };
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, gnuplot.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "gnuplot could not draw the plot " + path;
        return false;
    }
    struct stat info;
    if (::stat(picture.path.c_str(), &info) != 0 || info.st_size == 0) {
        error = "gnuplot drew nothing for " + path;
        return false;
    }
    if (::rename(picture.path.c_str(), path.c_str()) != 0) {
        error = "cannot write the plot " + path + ": " + std::strerror(errno);
        return false;
    }
    picture.path.clear();
    return true;
}

} // namespace Render
