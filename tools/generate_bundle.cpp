// SPDX-License-Identifier: ISC
// quietan-generate BUNDLE_DIR BASENAME: loads BUNDLE_DIR/BASENAME.so and has it
// write its Turtle files. They are written into a fresh folder inside the
// bundle and moved into place only when all three are there, so a failed run
// never leaves a half-written description behind.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns the exit status 1, so that main can report and leave in one statement.
int fail(const std::string& message)
{
    std::fprintf(stderr, "quietan-generate: %s\n", message.c_str());
    return 1;
}

// An empty file counts as missing, because a generator that stops early can leave one behind.
bool nonEmptyFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// The list ends with a null pointer. Errors are ignored, since after a failed run some files may
// not exist.
void removeFolder(const std::string& folder, const char* const* names)
{
    for (const char* const* name = names; *name != nullptr; ++name)
        ::unlink((folder + "/" + *name).c_str());
    ::rmdir(folder.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return fail("usage: quietan-generate BUNDLE_DIR BASENAME");

    // Given a null buffer, realpath allocates the result, which has to be freed. The absolute path
    // stays valid after the later change of directory.
    char* const resolved = ::realpath(argv[1], nullptr);
    if (resolved == nullptr)
        return fail(std::string("cannot open bundle folder ") + argv[1] + ": " + std::strerror(errno));
    const std::string bundle(resolved);
    std::free(resolved);
    const std::string basename(argv[2]);
    const std::string library = bundle + "/" + basename + ".so";

    // RTLD_NOW resolves all functions at load time, so a missing one is reported here and not in
    // the middle of generating.
    void* const handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return fail(std::string("cannot load ") + library + ": " + ::dlerror());
    using Generate = void (*)(const char*);
    const Generate generate = reinterpret_cast<Generate>(::dlsym(handle, "lv2_generate_ttl"));
    if (generate == nullptr)
        return fail(library + " does not export lv2_generate_ttl");

    // Lies inside the bundle so that the later renames stay on one file system, where rename
    // works. mkdtemp fills in the name in place.
    std::string scratch = bundle + "/.generate-XXXXXX";
    if (::mkdtemp(&scratch[0]) == nullptr)
        return fail("cannot create a folder in " + bundle + ": " + std::strerror(errno));

    const std::string document = basename + ".ttl";
    // Borrows the text of document, which must therefore stay alive and unchanged.
    const char* const names[] = { "manifest.ttl", document.c_str(), "presets.ttl", nullptr };

    char previous[4096];
    if (::getcwd(previous, sizeof(previous)) == nullptr || ::chdir(scratch.c_str()) != 0) {
        removeFolder(scratch, names);
        return fail("cannot enter " + scratch);
    }
    // The library writes to relative names, which is why the working directory was changed first.
    generate(basename.c_str());
    std::fflush(stdout);
    if (::chdir(previous) != 0) {
        removeFolder(scratch, names);
        return fail(std::string("cannot return to ") + previous);
    }

    // Checks all three files before the next loop moves the first one.
    for (const char* const* name = names; *name != nullptr; ++name) {
        if (!nonEmptyFile(scratch + "/" + *name)) {
            removeFolder(scratch, names);
            return fail(std::string("the library did not write ") + *name);
        }
    }
    for (const char* const* name = names; *name != nullptr; ++name) {
        // An existing file of the same name in the bundle is replaced.
        if (::rename((scratch + "/" + *name).c_str(), (bundle + "/" + *name).c_str()) != 0) {
            removeFolder(scratch, names);
            return fail(std::string("cannot move ") + *name + " into " + bundle + ": " + std::strerror(errno));
        }
    }
    ::rmdir(scratch.c_str());
    ::dlclose(handle);
    return 0;
}
