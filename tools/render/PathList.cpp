// SPDX-License-Identifier: ISC
#include "PathList.hpp"

namespace Render {

// Numbers as 7 bits a byte, the high bit set on all but the last.
void PathList::put(size_t number)
{
    // The low seven bits go first: 300 becomes 0xAC, 0x02. Zero still takes one byte, so a number
    // is never empty.
    for (; number >= 0x80; number >>= 7)
        fBytes += char(0x80 | (number & 0x7f));
    fBytes += char(number);
}

// Reads one number written by put and leaves at on the byte after it. at must stand on a number's
// first byte, since nothing in the bytes marks where one begins.
size_t PathList::take(size_t& at) const
{
    size_t number = 0;
    for (unsigned shift = 0;; shift += 7) {
        const unsigned char byte = static_cast<unsigned char>(fBytes[at++]);
        number |= size_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return number;
    }
}

void PathList::add(const std::string& path, size_t relativeStart)
{
    size_t kept = 0;
    // The first entry of a run keeps nothing, so decoding can start there without an earlier path.
    // Its offset is taken before put appends.
    if (fCount % kRun == 0) {
        fRuns.push_back(fBytes.size());
    } else {
        while (kept < fLast.size() && kept < path.size() && fLast[kept] == path[kept])
            ++kept;
    }
    put(kept);
    put(path.size() - kept);
    put(relativeStart);
    fBytes.append(path, kept, std::string::npos);
    fLast = path;
    ++fCount;
}

size_t PathList::decode(size_t at, std::string& path, size_t& relativeStart) const
{
    const size_t kept = take(at);
    const size_t added = take(at);
    relativeStart = take(at);
    // path must still hold the entry before this one, except at a run's start, where kept is 0 and
    // the old content is dropped.
    path.resize(kept);
    path.append(fBytes, at, added);
    return at + added;
}

BatchInput PathList::operator[](size_t index) const
{
    BatchInput input;
    size_t at = fRuns[index / kRun], relativeStart = 0;
    // Index 35 starts at entry 32, the head of run 2, and decodes four entries. index must be
    // below size().
    for (size_t i = index - index % kRun; i <= index; ++i)
        at = decode(at, input.path, relativeStart);
    input.relative = input.path.substr(relativeStart);
    return input;
}

void PathList::restart(const std::function<size_t(const std::string& path)>& start)
{
    std::string path;
    for (size_t i = 0, at = 0; i < fCount; ++i) {
        const size_t kept = take(at);
        const size_t added = take(at);
        // field stays on the number's first byte while end moves past its last.
        size_t field = at, end = at;
        take(end);
        path.resize(kept);
        path.append(fBytes, end, added);
        // The new start in as many bytes as the old one took: 7 bits a byte,
        // the high bit on all but the last, the upper ones zero.
        size_t number = start(path);
        // An old 300 replaced by 5 becomes 0x85, 0x00, which take reads as 5. No entry changes
        // length, so the offsets in fRuns still hold.
        for (; field + 1 < end; number >>= 7)
            fBytes[field++] = char(0x80 | (number & 0x7f));
        fBytes[field] = char(number);
        at = end + added;
    }
}

bool PathList::Reader::next(BatchInput& input)
{
    if (fIndex == fList.size())
        return false;
    size_t relativeStart = 0;
    fAt = fList.decode(fAt, fPath, relativeStart);
    ++fIndex;
    input.path = fPath;
    input.relative.assign(fPath, relativeStart, std::string::npos);
    return true;
}

} // namespace Render
