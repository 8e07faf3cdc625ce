// Runs a compression job on every file named, at every level given, and
// loads each output again; used by leak_check.sh under valgrind or
// LeakSanitizer. Prints one line per job; exits 1 when an output of a
// successful job does not load.
//
// Usage: corpus_job [--levels 0,1,2] FILE...
#include "pdfcore.h"
#include "rk_pdfcompress.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

int main(int argc, char **argv)
{
    std::vector<int> levels = {0, 1, 2};
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--levels" && i + 1 < argc) {
            levels.clear();
            for (const char *p = argv[++i]; *p;) {
                levels.push_back(std::atoi(p));
                while (*p && *p != ',') ++p;
                if (*p == ',') ++p;
            }
        } else {
            files.push_back(a);
        }
    }
    std::string out = "/tmp/rk_corpus_job_" + std::to_string(static_cast<long>(getpid())) + ".pdf";
    int bad = 0;
    for (const std::string &f : files) {
        for (int level : levels) {
            auto t0 = std::chrono::steady_clock::now();
            int32_t rc = pdfcompress_file(f.c_str(), out.c_str(), level);
            double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (rc != 0) {
                std::printf("L%d %-60s failed (%.2f s): %s\n", level, f.c_str(), dt, pdfcompress_last_error());
                continue;
            }
            pdf_doc d = {};
            int32_t ok = pdfcore_load(out.c_str(), &d);
            int32_t pages = d.pages.count;
            pdfcore_doc_free(&d);
            std::printf("L%d %-60s ok (%.2f s) %s pages=%d\n", level, f.c_str(), dt, pdfcompress_stats(), (int)pages);
            if (ok != 1) {
                std::printf("   output does not load: %s\n", pdfcore_last_error());
                ++bad;
            }
            std::fflush(stdout);
        }
    }
    std::remove(out.c_str());
    return bad == 0 ? 0 : 1;
}
