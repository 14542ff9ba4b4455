// killed-writer PATH TEXT: replaces PATH with TEXT through the daemon's file
// writer and kills itself with SIGKILL after the new content is on the disk
// and before the rename, as a power cut at the worst moment would. Exits 1
// with the writer's error when it fails before getting there.

#include <csignal>
#include <cstdio>
#include <string>

#include "util/FileAccess.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: killed-writer PATH TEXT\n");
        return 2;
    }
    std::string error;
    ReplaceFile(argv[1], argv[2], error, [] { std::raise(SIGKILL); });
    std::fprintf(stderr, "killed-writer: %s\n", error.c_str());
    return 1;
}
