// Entry point of vqkill: the command itself lives in the library.
#include "vqkill/cmd.h"

#include <malloc.h>

int main(int argc, char **argv) {
    // Tables of 64 KiB and more (the host-name caches) come as fresh pages, so that a short run
    // pays only for the pages it uses; a thread the layer starts shares the one heap instead of
    // setting up its own.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_ARENA_MAX, 1);
    return qrn::main(argc, argv);
}
