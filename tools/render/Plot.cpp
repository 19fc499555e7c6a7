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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Render {

namespace {

// A folder of our own for gnuplot's files, removed with them on every way out.
class PrivateFolder
{
public:
    static constexpr const char* kNames[] = { "loudness.dat", "gain.dat", "plot.gp", "plot.out", "errors.txt" };

    ~PrivateFolder()
    {
        if (fPath.empty())
            return;
        for (const char* name : kNames)
            ::unlink(file(name).c_str());
        ::rmdir(fPath.c_str());
        for (int slot : fSlots)
            forgetTemporary(slot);
    }
    bool create()
    {
        const char* const tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quietan-plot-XXXXXX";
        const SignalsHeld held;
        if (::mkdtemp(&pattern[0]) == nullptr)
            return false;
        fPath = pattern;
        fSlots.push_back(rememberTemporary(fPath, true));
        for (const char* name : kNames)
            fSlots.push_back(rememberTemporary(file(name)));
        return true;
    }
    const std::string& path() const { return fPath; }
    std::string file(const char* name) const { return fPath + "/" + name; }

private:
    std::string fPath;
    std::vector<int> fSlots;
};

bool writeAll(const std::string& path, const std::string& text)
{
    FILE* const file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}

std::string readAll(const std::string& path)
{
    std::string text;
    FILE* const file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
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

bool drawPlot(const JobReport& report, const std::string& title, FileWriter& out, std::string& error)
{
    const std::string& path = out.destination().given;
    const std::string gnuplot = findGnuplot();
    if (gnuplot.empty()) {
        error = gnuplotMissingMessage();
        return false;
    }
    PrivateFolder folder;
    if (!folder.create()) {
        error = "cannot make a folder for the plot: " + std::string(std::strerror(errno));
        return false;
    }

    std::string loudness = "# seconds input_momentary input_short_term output_momentary output_short_term (LUFS)\n";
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
    std::string gain = "# seconds reduction_db\n";
    for (const LevelWindow& w : report.levels.windows) {
        std::snprintf(line, sizeof(line), "%.3f %.3f\n", w.seconds, w.reductionDb);
        gain += line;
    }
    const bool svg = path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".svg") == 0;
    const std::string terminal = svg ? "set terminal svg size 1200,600 dynamic enhanced font 'sans,10'\n"
                                     : "set terminal pngcairo size 1200,600 enhanced font 'sans,10'\n";
    const bool leveled = !report.outputCurve.empty();
    std::string plot =
        "plot 'loudness.dat' using 1:3 with lines lw 2 lc rgb '#8c8c8c' title 'input, short-term (3 s)', \\\n"
        "     '' using 1:2 with lines lw 1 lc rgb '#c8c8c8' title 'input, momentary (400 ms)'";
    if (leveled)
        plot += ", \\\n     '' using 1:5 with lines lw 2 lc rgb '#1f77b4' title 'output, short-term (3 s)', \\\n"
                "     '' using 1:4 with lines lw 1 lc rgb '#9ecae1' title 'output, momentary (400 ms)', \\\n"
                "     'gain.dat' using 1:2 axes x1y2 with lines lw 2 lc rgb '#d62728' title 'gain reduction'";
    const std::string commands = terminal +
                                 "set output 'plot.out'\n"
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
    if (!writeAll(folder.file("loudness.dat"), loudness) || !writeAll(folder.file("gain.dat"), gain) ||
        !writeAll(folder.file("plot.gp"), commands)) {
        error = "cannot write the plot's data: " + std::string(std::strerror(errno));
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "errors.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* const argv[] = { const_cast<char*>(gnuplot.c_str()), const_cast<char*>("plot.gp"), nullptr };
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, gnuplot.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0) {
        error = "cannot run gnuplot for the plot " + path + ": " + std::strerror(spawned);
        return false;
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string said = lastLine(readAll(folder.file("errors.txt")));
        error = "gnuplot could not draw the plot " + path + (said.empty() ? "" : ": " + said);
        return false;
    }
    const std::string picture = readAll(folder.file("plot.out"));
    if (picture.empty()) {
        error = "gnuplot drew nothing for " + path;
        return false;
    }
    return out.writeAll(picture.data(), picture.size(), error);
}

} // namespace Render
