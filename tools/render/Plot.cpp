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
    // gnuplot runs in another folder than this one: a folder of PATH named
    // from here (an empty entry is this folder) is taken from here.
    char* const here = ::getcwd(nullptr, 0);
    const std::string from = here != nullptr ? std::string(here) + "/" : "";
    std::free(here);
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (folder.empty() ? from + "." : folder[0] == '/' ? folder : from + folder) + "/gnuplot";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

// Seconds past this are drawn in minutes.
constexpr double kMinutesFrom = 600.0;
// Windows quieter than this at the input give no net gain reading.
constexpr double kQuietestGainInputDb = -70.0;

// The whole gnuplot script, its data inline as datablocks: loudness of input
// and output on the left axis with the target and the ceiling as lines; on
// the right the net gain the output carries over the input (PreGain, leveling
// and the target's gain together), and the limiter's reduction apart.
std::string plotScript(const JobReport& report, const std::string& title, const std::string& path)
{
    const bool minutes = report.levels.seconds > kMinutesFrom;
    const double unit = minutes ? 60.0 : 1.0;
    std::string loudness = "$loudness << EOD\n";
    char line[160];
    const size_t points = std::max(report.inputCurve.size(), report.outputCurve.size());
    for (size_t i = 0; i < points; ++i) {
        const LoudnessPoint* const in = i < report.inputCurve.size() ? &report.inputCurve[i] : nullptr;
        const LoudnessPoint* const out = i < report.outputCurve.size() ? &report.outputCurve[i] : nullptr;
        std::snprintf(line, sizeof(line), "%.4f %.2f %.2f %.2f %.2f\n", (in != nullptr ? in->seconds : out->seconds) / unit,
                      plotted(in != nullptr ? in->momentaryLufs : -HUGE_VAL),
                      plotted(in != nullptr ? in->shortTermLufs : -HUGE_VAL),
                      plotted(out != nullptr ? out->momentaryLufs : -HUGE_VAL),
                      plotted(out != nullptr ? out->shortTermLufs : -HUGE_VAL));
        loudness += line;
    }
    loudness += "EOD\n";
    // Net gain: one constant from the first sample where the run holds one
    // (--hold, --album), else what each window's output carries over its
    // input; nothing where the input is too quiet to say.
    std::string gain = "$gain << EOD\n";
    for (const LevelWindow& w : report.levels.windows) {
        const double net = report.hasNetGain ? report.netGainDb : w.outputDb - w.inputDb;
        if (report.hasNetGain || (w.inputDb > kQuietestGainInputDb && std::isfinite(net)))
            std::snprintf(line, sizeof(line), "%.4f %.3f\n", w.seconds / unit, net);
        else
            std::snprintf(line, sizeof(line), "%.4f NaN\n", w.seconds / unit);
        gain += line;
    }
    if (report.hasNetGain && !report.levels.windows.empty()) {
        std::snprintf(line, sizeof(line), "%.4f %.3f\n", report.levels.seconds / unit, report.netGainDb);
        gain += line;
    }
    gain += "EOD\n";
    std::string limiter = "$limiter << EOD\n";
    for (const auto& point : report.limiter.curve) {
        std::snprintf(line, sizeof(line), "%.4f %.3f\n", point.first / unit, point.second);
        limiter += line;
    }
    limiter += "EOD\n";
    const bool svg = path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".svg") == 0;
    const std::string terminal = svg ? "set terminal svg size 1200,600 dynamic enhanced font 'sans,10'\n"
                                     : "set terminal pngcairo size 1200,600 enhanced font 'sans,10'\n";
    const bool leveled = !report.outputCurve.empty();
    // The output first, the input last and dashed, so that it shows where the output covers it.
    std::string plot = "plot ";
    if (leveled)
        plot += "$loudness using 1:4 with lines lw 0.6 lc rgb '#609ecae1' title 'output, momentary (400 ms)', \\\n"
                "     '' using 1:5 with lines lw 2 lc rgb '#1f77b4' title 'output, short-term (3 s)', \\\n     ";
    plot += "$loudness using 1:2 with lines lw 0.6 lc rgb '#60a0a0a0' title 'input, momentary (400 ms)', \\\n"
            "     '' using 1:3 with lines lw 2 dt 2 lc rgb '#606060' title 'input, short-term (3 s)'";
    if (leveled) {
        plot += ", \\\n     $gain using 1:2 axes x1y2 with lines lw 2 lc rgb '#d62728' title 'net gain (PreGain, leveling, target)'";
        if (report.limited)
            plot += ", \\\n     $limiter using 1:2 axes x1y2 with lines lw 1 lc rgb '#ff7f0e' title 'limiter reduction'";
    }
    // The target and the ceiling as lines across the plot, named in the key
    // (opaque, so no curve runs across a name), never in a label of their own.
    std::string lines;
    if (report.hasTarget) {
        lines += "set arrow from graph 0, first " + std::to_string(report.target.lufs) + " to graph 1, first " +
                 std::to_string(report.target.lufs) + " nohead lw 1.5 dt 3 lc rgb '#2ca02c' front\n";
        plot += ", \\\n     NaN with lines lw 1.5 dt 3 lc rgb '#2ca02c' title 'target " + formatDb(report.target.lufs) +
                " LUFS'";
    }
    if (report.hasTarget || report.limited) {
        const double ceiling = report.hasTarget ? report.target.ceilingDbtp : report.limiter.ceilingDbtp;
        lines += "set arrow from graph 0, first " + std::to_string(ceiling) + " to graph 1, first " + std::to_string(ceiling) +
                 " nohead lw 1.5 dt 3 lc rgb '#9467bd' front\n";
        plot += ", \\\n     NaN with lines lw 1.5 dt 3 lc rgb '#9467bd' title 'ceiling " + formatDb(ceiling) + " dBTP'";
    }
    // The right axis reaches the largest gain and the deepest reduction.
    double top = 1.0, bottom = -30.0;
    for (const LevelWindow& w : report.levels.windows) {
        const double net = report.hasNetGain ? report.netGainDb : w.outputDb - w.inputDb;
        if (std::isfinite(net) && (report.hasNetGain || w.inputDb > kQuietestGainInputDb)) {
            top = std::max(top, net + 1.0);
            bottom = std::min(bottom, net - 1.0);
        }
    }
    for (const auto& point : report.limiter.curve)
        bottom = std::min(bottom, point.second - 1.0);
    const std::string commands = loudness + gain + limiter + terminal +
                                 "set output\n" // standard output: the plot's own file
                                 "set title \"" + safeTitle(title) + "\" noenhanced\n" +
                                 (minutes ? "set xlabel 'time (min)'\n" : "set xlabel 'time (s)'\n") +
                                 "set ylabel 'loudness (LUFS), true peak (dBTP)'\n"
                                 "set y2label 'gain (dB)'\n"
                                 "set yrange [-60:0]\n"
                                 "set y2range [" + std::to_string(std::floor(bottom)) + ":" + std::to_string(std::ceil(top)) + "]\n"
                                 "set ytics nomirror\n"
                                 "set y2tics\n"
                                 "set grid\n"
                                 "set datafile missing 'NaN'\n"
                                 "set key bottom left box opaque\n" +
                                 lines + plot + "\n";
    return commands;
}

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
    char* const argv[] = { const_cast<char*>(gnuplot.c_str()), const_cast<char*>("/dev/stdin"), nullptr };
    pid_t pid = 0;
    const int spawned = spawnWatchedChild(pid, gnuplot.c_str(), &actions, argv);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0) {
        error = "cannot run gnuplot for the plot " + path + ": " + std::strerror(spawned);
        return false;
    }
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
