// SPDX-License-Identifier: ISC
// PathList: a batch's inputs, each a path and where its place under -o
// begins in it, kept compact: a path is stored as what it adds to the one
// before it (the files of one folder share all but their names), and every
// kRun-th whole, so that any one is read back by decoding at most kRun.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Render {

struct BatchInput {
    std::string path;     // as it is opened
    std::string relative; // its place under -o: folders and name, extension included
};

class PathList
{
public:
    // relativeStart: the offset in path of its place under -o.
    void add(const std::string& path, size_t relativeStart);
    size_t size() const { return fCount; }
    bool empty() const { return fCount == 0; }
    BatchInput operator[](size_t index) const;
    // Each input's relative start becomes what start gives for its path: no
    // greater than the one added, so that the list is changed in place.
    void restart(const std::function<size_t(const std::string& path)>& start);

    // The inputs in order, each decoded once.
    class Reader
    {
    public:
        explicit Reader(const PathList& list) : fList(list) {}
        // The next input; false after the last.
        bool next(BatchInput& input);

    private:
        const PathList& fList;
        size_t fIndex = 0, fAt = 0;
        std::string fPath;
    };

private:
    static constexpr size_t kRun = 16;
    // Decodes the entry at byte at over path, the one before it; returns the next entry's byte.
    size_t decode(size_t at, std::string& path, size_t& relativeStart) const;
    void put(size_t number);
    size_t take(size_t& at) const;

    std::string fBytes;        // each entry: prefix kept, bytes added, relative start, the bytes
    std::vector<size_t> fRuns; // the byte of every kRun-th entry, stored whole
    std::string fLast;         // the path added last
    size_t fCount = 0;
};

} // namespace Render
