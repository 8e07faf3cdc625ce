// Plain driver for the fuzz targets: feeds every file named on the command
// line, and every regular file inside every folder named there (sorted, not
// recursive), to LLVMFuzzerTestOneInput once. Missing folders are skipped
// with a note, so a test can name the shared corpus when it is there.
// A property violation aborts inside the target; the driver itself only
// fails when no input could be read at all.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool read_all(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

void collect(const std::string &path, std::vector<std::string> *files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::printf("replay: %s not found, skipped\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    std::vector<std::string> here;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name[0] == '.') continue;
            std::string full = path + "/" + name;
            if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) here.push_back(full);
        }
        closedir(d);
    }
    std::sort(here.begin(), here.end());
    files->insert(files->end(), here.begin(), here.end());
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], &files);
    size_t done = 0;
    double slowest = 0;
    std::string slowest_name;
    std::vector<uint8_t> buf;
    for (const std::string &f : files) {
        if (!read_all(f, &buf)) {
            std::printf("replay: cannot read %s\n", f.c_str());
            continue;
        }
        std::fprintf(stderr, "replay: %s\n", f.c_str());
        // Copy into an exactly sized block so that a read past the end of
        // the input is caught by AddressSanitizer.
        uint8_t *data = new uint8_t[buf.size() ? buf.size() : 1];
        std::copy(buf.begin(), buf.end(), data);
        auto t0 = std::chrono::steady_clock::now();
        LLVMFuzzerTestOneInput(data, buf.size());
        double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        delete[] data;
        if (dt > slowest) {
            slowest = dt;
            slowest_name = f;
        }
        ++done;
    }
    std::printf("replay: %zu inputs", done);
    if (done) std::printf(", slowest %.3f s (%s)", slowest, slowest_name.c_str());
    std::printf("\n");
    return done > 0 ? 0 : 1;
}
