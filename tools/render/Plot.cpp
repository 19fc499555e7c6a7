// SPDX-License-Identifier: ISC
#include "Plot.hpp"

#include "Cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Render {

namespace {

// A file in memory for what gnuplot reads and says: nothing of it is on a
// disk, so no way out of the run, SIGKILL included, leaves it behind.
class MemoryFile
{
public:
    explicit MemoryFile(const char* name) : fFd(::memfd_create(name, MFD_CLOEXEC)) {}
    ~MemoryFile()
    {
        if (fFd >= 0)
            ::close(fFd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fFd; }

private:
    int fFd;
};

bool writeAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return ::lseek(fd, 0, SEEK_SET) == 0;
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return text;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, size_t(n));
    return text;
}

// gnuplot's complaint as one line: its last non-empty line.
std::string lastLine(const std::string& text)
{
    size_t end = text.find_last_not_of(" \n\r\t");
    if (end == std::string::npos)
        return "";
    const size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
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
    return std::isfinite(db) ? std::max(db, -90.0) : -90.0; // below the plot: gnuplot draws it at the floor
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

namespace {

// The whole gnuplot script, its data inline as datablocks.
std::string plotScript(const JobReport& report, const std::string& title, const std::string& path)
{
    // The data go inline, as datablocks of the script.
    std::string loudness = "$loudness << EOD\n";
    char line[160];
    const size_t points = std::max(report.inputCurve.size(), report.outputCurve.size());
    for (size_t i = 0; i < points; ++i) {
        const LoudnessPoint* const in = i < report.inputCurve.size() ? &report.inputCurve[i] : nullptr;
        const LoudnessPoint* const out = i < report.outputCurve.size() ? &report.outputCurve[i] : nullptr;
        std::snprintf(line, sizeof(line), "%.3f %.2f %.2f %.2f %.2f\n", in != nullptr ? in->seconds : out->seconds,
                      plotted(in != nullptr ? in->momentaryLufs : -HUGE_VAL),
                      plotted(in != nullptr ? in->shortTermLufs : -HUGE_VAL),
                      plotted(out != nullptr ? out->momentaryLufs : -HUGE_VAL),
                      plotted(out != nullptr ? out->shortTermLufs : -HUGE_VAL));
        loudness += line;
    }
    loudness += "EOD\n";
    std::string gain = "$gain << EOD\n";
    for (const LevelWindow& w : report.levels.windows) {
        std::snprintf(line, sizeof(line), "%.3f %.3f\n", w.seconds, w.reductionDb);
        gain += line;
    }
    gain += "EOD\n";
    const bool svg = path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".svg") == 0;
    const std::string terminal = svg ? "set terminal svg size 1200,600 dynamic enhanced font 'sans,10'\n"
                                     : "set terminal pngcairo size 1200,600 enhanced font 'sans,10'\n";
    const bool leveled = !report.outputCurve.empty();
    std::string plot =
        "plot $loudness using 1:3 with lines lw 2 lc rgb '#8c8c8c' title 'input, short-term (3 s)', \\\n"
        "     '' using 1:2 with lines lw 1 lc rgb '#c8c8c8' title 'input, momentary (400 ms)'";
    if (leveled)
        plot += ", \\\n     '' using 1:5 with lines lw 2 lc rgb '#1f77b4' title 'output, short-term (3 s)', \\\n"
                "     '' using 1:4 with lines lw 1 lc rgb '#9ecae1' title 'output, momentary (400 ms)', \\\n"
                "     $gain using 1:2 axes x1y2 with lines lw 2 lc rgb '#d62728' title 'gain reduction'";
    const std::string commands = loudness + gain + terminal +
                                 "set output\n" // standard output: the plot's own file
                                 "set title \"" + safeTitle(title) + "\" noenhanced\n"
                                 "set xlabel 'time (s)'\n"
                                 "set ylabel 'loudness (LUFS)'\n"
                                 "set y2label 'gain reduction (dB)'\n"
                                 "set yrange [-60:0]\n"
                                 "set y2range [-30:1]\n"
                                 "set ytics nomirror\n"
                                 "set y2tics\n"
                                 "set grid\n"
                                 "set key bottom left box opaque\n" +
                                 plot + "\n";
    return commands;
}

} // namespace

bool drawPlot(const JobReport& report, const std::string& title, FileWriter& out, std::string& error)
{
    const std::string& path = out.destination().given;
    const std::string gnuplot = findGnuplot();
    if (gnuplot.empty()) {
        error = gnuplotMissingMessage();
        return false;
    }
    const std::string commands = plotScript(report, title, path);
    MemoryFile script("quietan-plot.gp"), said("quietan-plot-errors");
    if (script.fd() < 0 || said.fd() < 0 || !writeAll(script.fd(), commands)) {
        error = "cannot write the plot's data: " + std::string(std::strerror(errno));
        return false;
    }

    // gnuplot reads the script from standard input and draws straight into
    // the plot's temporary file; it starts with the signals as they were
    // before this process blocked and ignored some.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawn_file_actions_adddup2(&actions, script.fd(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
    posix_spawn_file_actions_adddup2(&actions, said.fd(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    resetSignalsForChild(&attributes);
    char* const argv[] = { const_cast<char*>(gnuplot.c_str()), const_cast<char*>("/dev/stdin"), nullptr };
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, gnuplot.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    int status = 0;
    if (spawned != 0) {
        error = "cannot run gnuplot for the plot " + path + ": " + std::strerror(spawned);
        return false;
    }
    watchChild(pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    watchChild(0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string complaint = lastLine(readAll(said.fd()));
        error = "gnuplot could not draw the plot " + path + (complaint.empty() ? "" : ": " + complaint);
        return false;
    }
    struct stat drawn;
    if (::fstat(out.fd(), &drawn) != 0 || (S_ISREG(drawn.st_mode) && drawn.st_size == 0)) {
        error = "gnuplot drew nothing for " + path;
        return false;
    }
    return true;

}

} // namespace Render
