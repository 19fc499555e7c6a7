// SPDX-License-Identifier: ISC
// A WAV output of unknown length that grows past the 4 GiB its 32-bit sizes
// hold becomes RF64, whole: the one test that writes that much (4.3 GB), kept
// apart from the others so that it runs outside the sanitizer builds, and
// only where the disk has room. Which inputs make an output of unknown
// length is held by test_render_faults, on small files.
#include "support/RenderTest.hpp"

#include <sys/statvfs.h>

namespace {

const std::string kB = "--bundle '" + kBundle + "' ";

// Double stereo takes 16 bytes a frame: 2^28 frames are 4 GiB of audio, and
// the last mebiframe lies past it.
constexpr uint64_t kFrames = (uint64_t(1) << 28) + (uint64_t(1) << 20);
constexpr int kRate = 48000;

// The input's 16-bit samples, a function of the frame: two ramps of coprime
// periods, at -24 dBFS, so that a frame put in the wrong place shows.
int16_t leftAt(uint64_t frame)
{
    return int16_t(int64_t(frame % 4099) - 2049);
}

int16_t rightAt(uint64_t frame)
{
    return int16_t(2047 - int64_t(frame % 4096));
}

void putLittle(std::string& bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(char((value >> (8 * i)) & 0xFF));
}

uint64_t little64(const std::string& bytes, size_t at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | uint8_t(bytes[at + size_t(i)]);
    return value;
}

// A 16-bit stereo WAV stream as a program writing to a pipe makes it, its
// sizes "unknown" (0xFFFFFFFF), of kFrames frames.
void feedStream(int fd)
{
    std::string header = "RIFF";
    putLittle(header, 0xFFFFFFFFu, 4);
    header += "WAVEfmt ";
    putLittle(header, 16, 4);
    putLittle(header, 1, 2); // PCM
    putLittle(header, 2, 2);
    putLittle(header, kRate, 4);
    putLittle(header, kRate * 4, 4);
    putLittle(header, 4, 2);
    putLittle(header, 16, 2);
    header += "data";
    putLittle(header, 0xFFFFFFFFu, 4);
    std::vector<int16_t> block(size_t(1) << 17);
    const auto whole = [fd](const void* data, size_t size) {
        const char* bytes = static_cast<const char*>(data);
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, bytes + done, size - done);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    };
    if (!whole(header.data(), header.size()))
        return;
    for (uint64_t frame = 0; frame < kFrames;) {
        const size_t n = size_t(std::min<uint64_t>(block.size() / 2, kFrames - frame));
        for (size_t i = 0; i < n; ++i) {
            block[2 * i] = leftAt(frame + i);
            block[2 * i + 1] = rightAt(frame + i);
        }
        if (!whole(block.data(), n * 4))
            return;
        frame += n;
    }
}

// TMPDIR for the tool while it lives, then as it was.
class TemporaryFolder
{
public:
    explicit TemporaryFolder(const std::string& folder)
    {
        const char* const given = std::getenv("TMPDIR");
        fHad = given != nullptr;
        fBefore = fHad ? given : "";
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolder()
    {
        if (fHad)
            setenv("TMPDIR", fBefore.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

private:
    bool fHad = false;
    std::string fBefore;
};

} // namespace

// Standard input (of no length known) into a WAV output that grows past
// 4 GiB, streamed in one pass and spooled for the two of --hold: an RF64
// file, its ds64 chunk counting every frame and byte, whose samples at the
// start, about the 4 GiB point and at the end are the input's (Init at this
// level levels nothing: the output is the input).
TEST_F(Render, StandardInputGrowingPastFourGibIsWrittenAsRf64)
{
    const uint64_t bytes = kFrames * 16;
    struct statvfs disk = {};
    ASSERT_EQ(statvfs(folder.c_str(), &disk), 0) << std::strerror(errno);
    const uint64_t room = uint64_t(disk.f_bavail) * uint64_t(disk.f_frsize);
    if (room < uint64_t(10) << 30)
        GTEST_SKIP() << "writes a " << bytes / 1000000 << " MB file and a spool of " << kFrames * 4 / 1000000
                     << " MB: " << folder << " has only " << room / 1000000 << " MB free of the 10 GiB this test asks for";
    // The spool of the second pass in the test's folder, whose room was checked.
    const TemporaryFolder spoolHere(folder);

    const std::string out = path("grown.wav");
    for (const char* mode : { "", "--hold " }) {
        SCOPED_TRACE(*mode == '\0' ? "streamed" : mode);
        const Result r = runFed("-q " + kB + "--preset Init --format double " + mode + "- " + shellWord(out),
                                Stdin::pipe, feedStream);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        // The header as the RF64 layout gives it, read by hand: RF64, WAVE,
        // then ds64 with the RIFF size, the data size and the frames, 64 bits each.
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string head(64, '\0');
        ASSERT_EQ(::pread(fd, &head[0], head.size(), 0), ssize_t(head.size()));
        struct stat info = {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        ::close(fd);
        EXPECT_EQ(head.substr(0, 4), "RF64");
        EXPECT_EQ(head.substr(8, 8), "WAVEds64");
        EXPECT_EQ(little64(head, 20), uint64_t(info.st_size) - 8) << "the RIFF size";
        EXPECT_EQ(little64(head, 28), bytes) << "the data size";
        EXPECT_EQ(little64(head, 36), kFrames) << "the frames";
        EXPECT_EQ(uint64_t(info.st_size) - bytes, 112u) << "the header, and nothing but the audio after it";

        // libsndfile reads it as RF64 of every frame, with the input's samples.
        SF_INFO format = {};
        SNDFILE* const file = sf_open(out.c_str(), SFM_READ, &format);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(format.format, SF_FORMAT_RF64 | SF_FORMAT_DOUBLE);
        EXPECT_EQ(format.channels, 2);
        EXPECT_EQ(format.samplerate, kRate);
        EXPECT_EQ(uint64_t(format.frames), kFrames);
        const uint64_t fourGib = uint64_t(1) << 28; // the frame whose audio begins 4 GiB in
        for (const uint64_t from : { uint64_t(0), fourGib - 4096, fourGib + 12345, kFrames - 8192 }) {
            SCOPED_TRACE("from frame " + std::to_string(from));
            std::vector<double> samples(8192 * 2);
            ASSERT_EQ(sf_seek(file, sf_count_t(from), SEEK_SET), sf_count_t(from));
            ASSERT_EQ(sf_readf_double(file, samples.data(), 8192), 8192);
            size_t wrong = 0;
            for (size_t i = 0; i < 8192; ++i) {
                wrong += samples[2 * i] != leftAt(from + i) / 32768.0;
                wrong += samples[2 * i + 1] != rightAt(from + i) / 32768.0;
            }
            EXPECT_EQ(wrong, 0u);
        }
        sf_close(file);
        EXPECT_EQ(::unlink(out.c_str()), 0);
    }
}
